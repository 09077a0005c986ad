#!/usr/bin/env bash
# Regenerates engine/unicode_data.cpp, the code-point class table of the tokenizer's
# pre-tokenizer, from the Unicode 15.1 character data of the npm package
# @unicode/unicode-15.1.0 (pinned version, checked against its published integrity hash).
# Run by hand when the Unicode version changes; the output is committed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
pkg="@unicode/unicode-15.1.0"
version="2.1.0"
integrity="sha512-g9mFpv6R921GiY4vxMMXO3SIoWcx5jnbbUwHV6jE2zzIT++WB97HCgWihasCqDzTjW4jlW2NzWLJJ9rG8WsE8Q=="

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg@$version" >/dev/null)
tarball="$(ls "$work"/*.tgz)"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "generate.sh: $pkg@$version has integrity $actual, expected $integrity" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"
node "$here/generate_flags.mjs" "$work/package" "$version" >"$root/engine/unicode_data.cpp.tmp"
mv "$root/engine/unicode_data.cpp.tmp" "$root/engine/unicode_data.cpp"
echo "wrote engine/unicode_data.cpp" >&2
