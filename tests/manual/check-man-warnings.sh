#!/bin/sh
# Formats each man page given as Debian's lintian does and fails when the
# formatter warns about anything (a message on standard error) or fails.
# Exits 77 (skipped) where man is not installed.
set -u

if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: skipped"
  exit 77
fi

status=0
for page in "$@"; do
  if [ ! -f "$page" ]; then
    echo "$page: no such page"
    status=1
    continue
  fi
  if ! warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
                  man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null); then
    echo "$page: man failed"
    status=1
  fi
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit "$status"
