#!/bin/bash
# The bash completion of flk, line by line: completes each command line of
# the tables below (the cursor at its end) in a folder of sample files and
# with a sample config file, and compares the replies.
# Usage: flk_completion_test.sh COMPLETION_FILE

set -u
completion=$1
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=completion_harness.bash
source "$here/completion_harness.bash"
load_completion "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files/my dir" "$work/files/keys" "$work/config/flk"
touch "$work/files/my file" "$work/files/key.txt" "$work/files/-odd"
cat >"$work/config/flk/config" <<'EOF'
user = nobody
[nas]
host = 192.168.1.20:8080
  [ backup box ]
# [commented]
; [also commented]
[Office]
key-file = ~/.config/flk/office.key
[]
EOF
cd "$work/files" || exit 1
export XDG_CONFIG_HOME=$work/config

failures=0

# Records a failure of the line $1: expected $2, the replies got.
fail() {
  echo "FAIL: flk completion of \"$1\": expected $2, got: $(printf '[%s] ' "${COMPREPLY[@]}")"
  failures=$((failures + 1))
}

# Checks that completing $1 offers exactly the words $2... (none when none).
expect() {
  local line=$1 want got
  shift
  complete_line "$line"
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  [[ $got == "$want" ]] && return
  if (($# == 0)); then
    fail "$line" "nothing"
  else
    fail "$line" "exactly $(printf '[%s] ' "$@")"
  fi
}

# Checks that completing $1 offers none of the words $2...
expect_none_of() {
  local line=$1 word
  shift
  complete_line "$line"
  for word; do
    offered "$word" && fail "$line" "no [$word]"
  done
}

# Checks that completing $1 asked readline to treat the replies as file
# names (quoted when inserted, a folder ended with "/" and no space) when $2
# is "files", and did not when it is "words".
expect_kind() {
  complete_line "$1"
  local asked=no
  [[ " ${COMPOPTS[*]} " == *" -o filenames "* ]] && asked=yes
  [[ $2 == files && $asked == yes ]] || [[ $2 == words && $asked == no ]] || fail "$1" "replies as $2"
}

# The command name: the first word that is not an option or an option's value.
expect 'flk ' discover info ls stat get put rm mkdir rmdir mv hash folders eval settings marker mirror help
expect 'flk m' marker mirror mkdir mv
expect 'flk -nv --json r' rm rmdir
expect 'flk --port 8080 i' info
expect 'flk --host=nas g' get
expect 'flk --key-file keys/k.txt -n s' settings stat
expect 'flk -- g' get
expect 'flk x'

# Global options before and after the command; a command's own options only
# after it (and after its subcommand).
expect 'flk --ho' --host
expect 'flk --no-' --no-channel
expect 'flk -' --host --port --key-file --password-file --user -n --dry-run -v --verbose -q --quiet --progress \
  --bwlimit --json --no-channel --version -h --help
expect 'flk get --no-' --no-channel --no-perms
expect 'flk ls -' --host --port --key-file --password-file --user -n --dry-run -v --verbose -q --quiet --progress \
  --bwlimit --json --no-channel --version -h --help -l -a
expect 'flk --json hash --sha' --sha1 --sha256
expect 'flk mirror --p' --port --password-file --progress --pull
expect 'flk put --exclude-' --exclude-from
expect 'flk get -r --r' --recursive
expect 'flk discover --w' --wait
expect 'flk hash /srv/a --sh' --sha1 --sha256
expect 'flk settings set --new-password' --new-password --new-password-file
expect 'flk settings set --s' --service-port
expect 'flk settings --new'
expect 'flk marker init --v' --verbose --version
expect_none_of 'flk info --' --wait --md5 --pull
expect 'flk unknown --pro' --progress

# Option values: files, host aliases, and nothing where nothing can be known.
expect 'flk --host ' nas 'backup\ box' Office
expect 'flk get --host=' nas 'backup\ box' Office
expect 'flk --host=O' Office
expect 'flk --host b' 'backup\ box'
expect 'flk --key-file ' 'my dir' 'my file' key.txt keys -odd
expect 'flk --key-file k' key.txt keys
expect 'flk --password-file=key' key.txt keys
expect 'flk get -r --exclude-from my\ f' 'my file'
expect 'flk put --include-from=-' -odd
expect 'flk settings set --new-password-file k' key.txt keys
expect 'flk --port '
expect 'flk --user '
expect 'flk --bwlimit 1'
expect 'flk get --exclude '
expect 'flk mirror --include=*'
expect 'flk discover --wait '
expect 'flk settings set --service-port '
expect_kind 'flk --key-file k' files
expect_kind 'flk --host ' words

# Values are skipped: the word after a valued option is no operand.
expect 'flk get --exclude *.tmp my' 'my dir' 'my file'
expect 'flk mirror --exclude=cache/ ' 'my dir' keys

# Operands: local paths for get and put, a local folder for mirror's first,
# nothing for the server's paths.
expect 'flk put my' 'my dir' 'my file'
expect 'flk put my\ d' 'my dir'
expect 'flk put "my f' 'my file'
expect "flk get /srv/a 'my " 'my dir' 'my file'
expect 'flk put my\ file k' key.txt keys
expect 'flk get -- -' -odd
expect 'flk put -r my\ dir/ /srv/b -' --host --port --key-file --password-file --user -n --dry-run -v --verbose -q \
  --quiet --progress --bwlimit --json --no-channel --version -h --help -r --recursive --no-perms --whole-file \
  --exclude --include --exclude-from --include-from
expect 'flk mirror ' 'my dir' keys
expect 'flk mirror --pull k' keys
expect 'flk mirror keys '
expect 'flk ls '
expect 'flk rm /srv/a '
expect 'flk mv my'
expect 'flk discover '
expect_kind 'flk put my' files
expect_kind 'flk mirror ' files
expect_kind 'flk g' words

# help, subcommands.
expect 'flk help ' discover info ls stat get put rm mkdir rmdir mv hash folders eval settings marker mirror help
expect 'flk -v help s' settings stat
expect 'flk help get '
expect 'flk settings s' set
expect 'flk settings ' set
expect 'flk --json settings ' set
expect 'flk settings set '
expect 'flk settings x '
expect 'flk marker ' check init
expect 'flk marker init '
expect 'flk marker check '

# The config file: ~/.config/flk/config unless XDG_CONFIG_HOME is an
# absolute path; none at all offers nothing.
mkdir -p "$work/home/.config/flk"
echo '[home-alias]' >"$work/home/.config/flk/config"
HOME=$work/home XDG_CONFIG_HOME=relative expect 'flk --host ' home-alias
HOME=$work/home XDG_CONFIG_HOME='' expect 'flk --host h' home-alias
XDG_CONFIG_HOME=$work/none expect 'flk --host '
unset XDG_CONFIG_HOME
HOME=$work/home expect 'flk --host=' home-alias

# Registered for flk.
[[ $(complete -p flk) == 'complete -F _flk flk' ]] || {
  echo "FAIL: registered as: $(complete -p flk 2>&1)"
  failures=$((failures + 1))
}

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "all completions as expected"
