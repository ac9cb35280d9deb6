# Sourced by the install tests: a temporary folder removed on exit, and `check`, which
# records a mismatch in `fail` and goes on.
# Installed folders would otherwise follow the caller's umask.
umask 022
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # what got expected
  if [ "$2" != "$3" ]; then echo "$1: got      $2"; echo "$1: expected $3"; fail=1; fi
}
