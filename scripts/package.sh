#!/usr/bin/env bash
# Builds the Debian package quillmere_<version>_<arch>.deb in the top folder: installs what is
# needed, builds the program alone in build-package/ and packs it with cpack. Install it with
#   sudo apt install ./quillmere_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset package >/dev/null
cmake --build --preset package
rm -rf build-package/packages
(cd build-package && cpack -B packages)
deb=$(ls build-package/packages/quillmere_*.deb)
mv -f "$deb" .
echo "package: $(basename "$deb")"
