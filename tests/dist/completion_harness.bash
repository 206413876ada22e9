# What the tests of flk's bash completion share: loading the completion and
# completing a command line as bash would.

# Sources the completion $1 inside a function, as the loader of the
# bash-completion package does, so that the tables must be global to work.
load_completion() {
  # shellcheck source=/dev/null
  source "$1"
}

# compopt works only while bash runs a completion; this stand-in records the
# options the completion asked for in COMPOPTS.
compopt() {
  COMPOPTS+=("$@")
}

# Sets COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT for $1 with the cursor
# at its end, split into words as bash splits them (at unquoted blanks; "=" and
# ":" words of their own; a trailing blank starts an empty word), and calls _flk
# with the arguments bash gives it: the command, the word being completed
# without its opening quote, and the word before it. Leaves the replies in
# COMPREPLY and the options given to compopt in COMPOPTS.
complete_line() {
  local line=$1 word='' quote='' char
  local -i i
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    char=${line:i:1}
    if [[ -n $quote ]]; then
      [[ $char == "$quote" ]] && quote=''
      word+=$char
    elif [[ $char == \\ ]]; then
      word+=$char${line:i+1:1}
      i+=1
    elif [[ $char == [\"\'] ]]; then
      quote=$char
      word+=$char
    elif [[ $char == [[:blank:]] ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=''
    elif [[ $char == [=:] ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      COMP_WORDS+=("$char")
      word=''
    else
      word+=$char
    fi
  done
  if [[ -n $word || $line == *[[:blank:]] ]]; then
    COMP_WORDS+=("$word")
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  local current=${COMP_WORDS[COMP_CWORD]}
  [[ $current == [=:] ]] && current=''
  [[ $current == [\"\']* ]] && current=${current:1}
  COMPREPLY=()
  COMPOPTS=()
  _flk flk "$current" "${COMP_WORDS[COMP_CWORD - 1]}"
}

# Whether the replies of the last completion include the word $1.
offered() {
  local reply
  for reply in "${COMPREPLY[@]}"; do
    [[ $reply == "$1" ]] && return 0
  done
  return 1
}
