#!/bin/sh
# Verify and unpack a 500 MB update package, side by side with `minisign -V` and `tar -xzf`
# (each alone and one after the other, as a script doing the same job would run them).
# Needs the release build (cmake --preset release && cmake --build --preset release
# --target bench_update_stage), minisign, tar and gzip. Usage: bench/update_side_by_side.sh [runs]
#
# Recorded (release, 3 runs, 500,000,000 bytes of files = a 477 MiB package, a shared 8-core
# machine under a load of about 30):
#   ours (verify + unpack)  2575-2660 ms
#   minisign -V             1369-1832 ms
#   tar -xzf                5741-7236 ms
#   minisign -V + tar -xzf  7110-9068 ms   (ours takes 0.29-0.37 of the pair's time)
set -eu
runs=${1:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/release/bench/bench_update_stage
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The package: an install folder of 500 MB (incompressible data, as the stack images are), packed
# as `cpack -G TGZ` would, and signed for version 0.22.2.
mkdir -p "$work/pkg/resources"
head -c 480000000 /dev/urandom >"$work/pkg/resources/images.tar"
head -c 20000000 /dev/urandom >"$work/pkg/torvel-desktop"
chmod 755 "$work/pkg/torvel-desktop"
touch "$work/pkg/update-in-place"
tar -C "$work/pkg" -czf "$work/package.tar.gz" .
rm -rf "$work/pkg"
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/package.tar.gz" -x "$work/package.sig" -t "version:0.22.2" >/dev/null
mkdir -p "$work/install"
echo "package: $(du -m "$work/package.tar.gz" | cut -f1) MB"

ms() { echo "$(( ($(date +%s%N) - $1) / 1000000 ))"; }
i=0
while [ $i -lt "$runs" ]; do
  ours=$("$bin" "$work/key.pub" "$work/package.tar.gz" "$work/package.sig" 0.22.2 "$work/install")
  t=$(date +%s%N); minisign -V -q -p "$work/key.pub" -m "$work/package.tar.gz" -x "$work/package.sig"; v=$(ms "$t")
  mkdir "$work/out"
  t=$(date +%s%N); tar -xzf "$work/package.tar.gz" -C "$work/out"; x=$(ms "$t")
  rm -rf "$work/out"
  echo "run $((i + 1)): ours (verify + unpack) ${ours} ms | minisign -V ${v} ms | tar -xzf ${x} ms | both $((v + x)) ms"
  i=$((i + 1))
done
