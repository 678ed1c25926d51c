#!/usr/bin/env bash
# Builds and runs the fuzz target of the telemetry image parser and decoder with libFuzzer (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer), in its own build folder build-fuzz/.
#   scripts/fuzz.sh [seconds] [max input bytes]     (defaults 300 and 65536)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-300}"
maxlen="${2:-65536}"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export san
mkdir -p build-fuzz/obj
# The program's sources, instrumented, into one archive (the link takes only what the target needs). The
# HTTP server and the window code are left out: the parser does not need them.
find src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp' ! -path src/main.cpp \
  ! -name 'http_server.cpp' ! -name '*window*' -print0 |
  xargs -0 -P2 -I{} sh -c '
    o="build-fuzz/obj/$(echo "{}" | tr / _).o"
    if [ ! -f "$o" ] || [ "{}" -nt "$o" ] || [ -n "$(find src -name "*.h" -newer "$o" | head -1)" ]; then
      clang++ -std=c++20 -O1 -g $san -fsanitize=fuzzer-no-link -Isrc -c "{}" -o "$o" 2>/dev/null ||
        { echo "left out: {}"; rm -f "$o"; }
    fi'
rm -f build-fuzz/libfuzzlib.a
ar rcs build-fuzz/libfuzzlib.a build-fuzz/obj/*.o
clang++ -std=c++20 -O1 -g $san -fsanitize=fuzzer -Isrc src/telemetry/image_fuzz.cpp \
  build-fuzz/libfuzzlib.a -lcurl -lssl -lcrypto -lz -lzip -pthread -o build-fuzz/image_fuzz

# Seed corpus: a few small images made by the tests' builder, plus the recorded fixture when present.
mkdir -p build-fuzz/corpus
if [ -f ../shared/fixtures/spielberg-testing.ibt ]; then
  head -c 60000 ../shared/fixtures/spielberg-testing.ibt > build-fuzz/corpus/spielberg-head
fi
cat > build-fuzz/seed.cpp <<'CPP'
#include <fstream>
#include <limits>
#include "telemetry/image_builder.h"
int main(int, char** argv) {
  using namespace vt;
  testimg::imageBuilder b;
  b.add("Speed", kFloat).add("Gear", kInt).add("Name", kChar, 8).add("T", kDouble).add("A", kFloat, 3)
      .add("B", kBool).add("X", 9);
  auto img = b.build(3, 256);
  b.setSession("WeekendInfo:\n TrackID: 1\nDriverInfo:\n DriverCarIdx: 1\n Drivers:\n - CarIdx: 1\n   CarID: 5\n");
  b.begin();
  b.set("Speed", 0.1f);
  b.set("T", std::numeric_limits<double>::quiet_NaN());
  b.setText("Name", "Ren\xe9");
  b.commit();
  std::ofstream(std::string(argv[1]) + "/small", std::ios::binary).write((const char*)img.data(), img.size());
}
CPP
clang++ -std=c++20 -Isrc build-fuzz/seed.cpp src/telemetry/image.cpp -o build-fuzz/seed
build-fuzz/seed build-fuzz/corpus

mkdir -p build-fuzz/findings
build-fuzz/image_fuzz -max_total_time="$secs" -max_len="$maxlen" -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/findings/ build-fuzz/corpus
