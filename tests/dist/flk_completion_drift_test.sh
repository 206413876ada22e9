#!/bin/bash
# Holds the bash completion of flk to flk's own manual ("flk help"): every
# command of the COMMANDS section is offered as a command and after "help";
# every subcommand of a command page's SYNOPSIS after its command; every
# option of the overview's OPTIONS section before and after each command, and
# no other option before the command; every option of a command page's
# SYNOPSIS and OPTIONS sections after that command (and its subcommand) but
# not before it. An option the manual shows with a value ("--wait
# MILLISECONDS") must take the next word as its value, any other must not.
# Usage: flk_completion_drift_test.sh FLK COMPLETION_FILE

set -u
flk=$1
completion=$2
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=completion_harness.bash
source "$here/completion_harness.bash"
load_completion "$completion"

# No files to offer and no host aliases: an option's value completes to
# nothing at all.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export XDG_CONFIG_HOME=$work

failures=0

# Records the failure $1.
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# Prints the lines of the section $1 ("OPTIONS") of the manual page on
# standard input: from its heading to the next heading.
section() {
  awk -v name="$1" '/^[A-Z][A-Z ]*$/ { inside = ($0 == name); next } inside'
}

# Prints the options that the manual lines on standard input define, one a
# line as "-x" or "--name", followed by " VALUE" for an option shown with a
# value. A one-letter cluster ("[-la]") gives each of its letters.
options_in() {
  grep -oE -- '(^|[^[:alnum:]-])--?[[:alnum:]][[:alnum:]-]*( [A-Z][A-Z_]*)?' |
    sed -E 's/^[^-]*//' |
    while read -r option value; do
      if [[ $option =~ ^-([[:alnum:]]{2,})$ ]]; then
        grep -o . <<<"${BASH_REMATCH[1]}" | sed 's/^/-/'
      else
        printf '%s\n' "$option${value:+ VALUE}"
      fi
    done
}

# The option lines of an OPTIONS section: those that start with an option,
# without their description (after a run of blanks).
option_heads() {
  grep -E '^[[:blank:]]+-' | sed -E 's/^[[:blank:]]+//; s/ {2,}.*//'
}

# Completes the words $1 followed by the word being typed $2 and tells
# whether the option $2 is among the replies.
offers_option() {
  complete_line "flk ${1:+$1 }$2"
  offered "$2"
}

# Checks the option $2 ("--wait" or "--wait VALUE") at the words $1 (the
# command and subcommand): it is offered there, and it takes the next word as
# its value exactly when the manual shows a value.
check_option() {
  local context=$1 option=${2% VALUE}
  offers_option "$context" "$option" || fail "\"flk $context\" does not offer $option"
  # A word starting with "-" after the option: its value when it takes one
  # (nothing to offer here), else room for any option.
  complete_line "flk ${context:+$context }$option -"
  if [[ $2 == *' VALUE' ]]; then
    ((${#COMPREPLY[@]} == 0)) || fail "\"flk $context $option\" does not take a value"
  else
    ((${#COMPREPLY[@]} > 0)) || fail "\"flk $context $option\" takes a value, the manual shows none"
  fi
}

overview=$("$flk" help) || {
  echo "FAIL: \"$flk help\" failed"
  exit 1
}

mapfile -t commands < <(section COMMANDS <<<"$overview" | sed -nE 's/^    ([a-z]+).*/\1/p' | sort -u)
mapfile -t globals < <(section OPTIONS <<<"$overview" | option_heads | options_in | sort -u)
((${#commands[@]} >= 10 && ${#globals[@]} >= 10)) || {
  echo "FAIL: found ${#commands[@]} commands and ${#globals[@]} global options in \"flk help\": is its layout changed?"
  exit 1
}

# The commands, after flk and after help.
for command in "${commands[@]}"; do
  complete_line "flk ${command:0:1}"
  offered "$command" || fail "\"flk\" does not offer the command $command"
  complete_line "flk help ${command:0:1}"
  offered "$command" || fail "\"flk help\" does not offer the command $command"
done

# The global options before the command: those of the manual and no others.
for option in "${globals[@]}"; do
  check_option '' "$option"
done
complete_line 'flk -'
extra=$(comm -13 <(printf '%s\n' "${globals[@]% VALUE}" | LC_ALL=C sort) <(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort))
[[ -z $extra ]] || fail "\"flk\" offers options the overview does not list: $extra"

declare -A own
for command in "${commands[@]}"; do
  page=$("$flk" help "$command") || {
    fail "\"flk help $command\" failed"
    continue
  }
  # Each SYNOPSIS line "flk COMMAND [SUBCOMMAND] ..." (and the lines that
  # continue it) gives the options of that command and subcommand.
  contexts=("$command")
  context=$command
  own=()
  while IFS= read -r line; do
    if [[ $line =~ ^[[:blank:]]+flk\ ([a-z]+)( ([a-z]+))? ]]; then
      context=$command${BASH_REMATCH[3]:+ ${BASH_REMATCH[3]}}
      [[ $context == "$command" ]] || contexts+=("$context")
    fi
    while IFS= read -r option; do
      own["$context|$option"]=1
    done < <(options_in <<<"$line")
  done < <(section SYNOPSIS <<<"$page")
  while IFS= read -r option; do
    own["$command|$option"]=1
  done < <(section OPTIONS <<<"$page" | option_heads | options_in)

  for context in "${contexts[@]}"; do
    if [[ $context == *' '* ]]; then
      complete_line "flk $command ${context#* }"
      offered "${context#* }" ||
        fail "\"flk $command\" does not offer the subcommand ${context#* }"
    fi
    for option in "${globals[@]}"; do
      check_option "$context" "$option"
    done
  done
  for key in "${!own[@]}"; do
    context=${key%%|*}
    option=${key#*|}
    check_option "$context" "$option"
    offers_option '' "${option% VALUE}" && fail "\"flk\" offers $command's option ${option% VALUE} before the command"
  done
done

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "the completion offers every command and option of the manual where the manual has it"
