#!/usr/bin/env bash
# Builds and runs the fuzz targets with libFuzzer (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer), in its own build folder build-fuzz/: the telemetry image parser and decoder
# (image_fuzz), the telemetry file reader (ibt_fuzz) and the converters of the other simulations
# (convert_fuzz). The time is shared between them.
#   scripts/fuzz.sh [seconds] [max input bytes] [target]     (defaults 300, 65536 and all three)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-300}"
maxlen="${2:-65536}"
only="${3:-}"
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
targets=(image_fuzz ibt_fuzz convert_fuzz)
[ -n "$only" ] && targets=("$only")
for t in "${targets[@]}"; do
  clang++ -std=c++20 -O1 -g $san -fsanitize=fuzzer -Isrc "src/telemetry/$t.cpp" \
    build-fuzz/libfuzzlib.a -lcurl -lssl -lcrypto -lz -lzip -pthread -o "build-fuzz/$t"
done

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

# Seeds of the file reader: the start of the recording (its header, variables, session text and first
# samples). Seeds of the converters: page sets and blocks written field by field by the tests' builders.
mkdir -p build-fuzz/corpus-ibt build-fuzz/corpus-convert
if [ -f ../shared/fixtures/spielberg-testing.ibt ]; then
  head -c 60000 ../shared/fixtures/spielberg-testing.ibt > build-fuzz/corpus-ibt/spielberg-head
fi
cat > build-fuzz/seed-convert.cpp <<'CPP'
#include <fstream>
#include "telemetry/simpages_test.h"
int main(int, char** argv) {
  using namespace vt::simpages;
  for (int kind = 0; kind < 2; ++kind) {
    acFrame f;
    f.t = 20;
    acPages p = makeACPages(kind == 1, f, kind == 1 ? 3 : 0);
    std::string out(1, static_cast<char>(kind));
    for (auto* pg : {&p.physics, &p.graphics, &p.statics}) {
      out += static_cast<char>(pg->b.size() & 0xff);
      out += static_cast<char>(pg->b.size() >> 8);
    }
    for (auto* pg : {&p.physics, &p.graphics, &p.statics}) out.append(pg->b.begin(), pg->b.end());
    std::ofstream(std::string(argv[1]) + "/ac" + std::to_string(kind), std::ios::binary) << out;
  }
  page b = makeLMUBlock(lmuFrame{});
  std::string out(1, 2);
  out.append(b.b.begin(), b.b.begin() + 60000);
  std::ofstream(std::string(argv[1]) + "/lmu", std::ios::binary) << out;
}
CPP
clang++ -std=c++20 -Isrc build-fuzz/seed-convert.cpp -o build-fuzz/seed-convert
build-fuzz/seed-convert build-fuzz/corpus-convert

mkdir -p build-fuzz/findings
each=$(( secs / ${#targets[@]} ))
[ "$each" -lt 1 ] && each=1
for t in "${targets[@]}"; do
  case "$t" in
    image_fuzz) corpus=build-fuzz/corpus ;;
    ibt_fuzz) corpus=build-fuzz/corpus-ibt ;;
    *) corpus=build-fuzz/corpus-convert ;;
  esac
  echo "== $t ($each s)"
  "build-fuzz/$t" -max_total_time="$each" -max_len="$maxlen" -rss_limit_mb=2048 \
    -artifact_prefix=build-fuzz/findings/ "$corpus"
done
