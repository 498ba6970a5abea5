#!/usr/bin/env bash
# Checks that includes between the project's folders point only downward: each library folder
# may include its own headers and those of the folders listed as below it, never one above it.
# Prints every include that breaks the rule and exits 1 if there is one.
#   scripts/check_layers.sh [source dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# folder: the folders it may include from (besides itself)
declare -A below=(
  [metrics]=""
  [text]=""
  [output]=""
  [history]="text output"
  [access]="metrics text"
  [hpsocket]="text"
  [web]="text"
  [runlog]="metrics text web"
  [http]="metrics text web runlog output access hpsocket"
  [webview]="text output history access hpsocket"
  [app]="metrics text web runlog output history access hpsocket http webview"
)

status=0
for folder in "${!below[@]}"; do
  [ -d "$folder" ] || continue
  allowed=" $folder ${below[$folder]} "
  while IFS=: read -r file line include; do
    target="${include#*\"}"
    target="${target%%/*}"
    if [[ "$allowed" != *" $target "* ]]; then
      echo "$file:$line: $folder/ includes from $target/: $include"
      status=1
    fi
  done < <(grep -Hn '^#include "[a-z_]*/' "$folder"/*.h "$folder"/*.cc 2>/dev/null || true)
done
exit $status
