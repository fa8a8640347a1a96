#!/usr/bin/env bash
# The README and the pages under docs/: every relative link leads to a file
# that exists, and to a heading of it when it names one; every page is linked
# from the README; the README's two commands exist and CI runs the second.
# Usage: links.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The anchor a heading gets: lower case, punctuation but "-" and "_" dropped,
# spaces as "-".
anchors_of() {  # FILE
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

shopt -s nullglob
pages=(README.md docs/*.md)
[ ${#pages[@]} -gt 1 ] || fail "no pages under docs/"
for page in "${pages[@]}"; do
  folder=$(dirname "$page")
  # Links outside code: fenced blocks and inline code are left out.
  links=$(sed '/^```/,/^```/d' "$page" | sed 's/`[^`]*`//g' | grep -o '\](\([^)]*\))' | sed 's/^](\(.*\))$/\1/')
  for link in $links; do
    case $link in
      http://* | https://* | mailto:*) continue ;;
    esac
    target=${link%%#*}
    anchor=
    [[ $link == *"#"* ]] && anchor=${link#*#}
    file=$page
    [ -n "$target" ] && file=$folder/$target
    if [ ! -e "$file" ]; then
      fail "$page links to $link: no $file"
      continue
    fi
    if [ -n "$anchor" ] && ! anchors_of "$file" | grep -qx -- "$anchor"; then
      fail "$page links to $link: no heading with that anchor in $file"
    fi
  done
done

for page in docs/*.md; do
  grep -q "](${page}\(#[^)]*\)\?)" README.md || fail "README.md does not link to $page"
done

for command in scripts/demo.sh scripts/test.sh; do
  grep -q "^$command " README.md || fail "README.md does not name $command"
  [ -x "$command" ] || fail "$command is not an executable file"
done
grep -q '^scripts/test.sh' .ci/run || fail ".ci/run does not run scripts/test.sh"

[ "$failures" -eq 0 ] && echo "PASS: links of ${#pages[@]} pages"
[ "$failures" -eq 0 ]
