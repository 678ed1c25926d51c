#!/usr/bin/env bash
# Builds and runs the fuzz targets with libFuzzer (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer), in their own build folder build-fuzz/:
#   image     the telemetry image parser and its value decoder (src/telemetry/image_fuzz.cpp)
#   jsonbody  the JSON bodies of the routes, through their parse and checks (src/core/jsonbody_fuzz.cpp)
#   session   the session-text helpers (src/telemetry/session_fuzz.cpp)
#   host      the Host check of the request guard (src/access/host_fuzz.cpp)
#   ibt       the telemetry file reader (src/telemetry/ibt_fuzz.cpp)
#   convert   the converters of the other simulations' memories (src/telemetry/convert_fuzz.cpp)
#   scripts/fuzz.sh [seconds per target] [target...]     (defaults: 300 seconds, every target)
# Each target keeps its corpus in build-fuzz/corpus-<target> and writes findings to
# build-fuzz/findings-<target>/; the last lines of each run (executions, speed) go to build-fuzz/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-300}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(image jsonbody session host ibt convert); fi
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
extra="$(pkg-config --cflags libsecret-1 2>/dev/null || true)"
export san extra
mkdir -p build-fuzz/obj
# The program's sources, instrumented, into one archive (each link takes only what its target needs). The
# HTTP server and the window code are left out: no target needs them.
find src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp' ! -path src/main.cpp \
  ! -name 'http_server.cpp' ! -name '*window*' -print0 |
  xargs -0 -P2 -I{} sh -c '
    o="build-fuzz/obj/$(echo "{}" | tr / _).o"
    if [ ! -f "$o" ] || [ "{}" -nt "$o" ] || [ -n "$(find src -name "*.h" -newer "$o" | head -1)" ]; then
      clang++ -std=c++20 -O1 -g $san $extra -fsanitize=fuzzer-no-link -Isrc -c "{}" -o "$o" 2>/dev/null ||
        { echo "left out: {}"; rm -f "$o"; }
    fi'
rm -f build-fuzz/libfuzzlib.a
ar rcs build-fuzz/libfuzzlib.a build-fuzz/obj/*.o
libs="-lcurl -lssl -lcrypto -lz -lzip $(pkg-config --libs libsecret-1 2>/dev/null || true) -pthread"

source_of() {
  case "$1" in
    image) echo src/telemetry/image_fuzz.cpp ;;
    jsonbody) echo src/core/jsonbody_fuzz.cpp ;;
    session) echo src/telemetry/session_fuzz.cpp ;;
    host) echo src/access/host_fuzz.cpp ;;
    ibt) echo src/telemetry/ibt_fuzz.cpp ;;
    convert) echo src/telemetry/convert_fuzz.cpp ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
  esac
}
maxlen_of() {
  case "$1" in
    image | jsonbody) echo 4096 ;;
    session) echo 8192 ;;
    host) echo 256 ;;
    ibt | convert) echo 65536 ;;
  esac
}

# Seeds: a few small images made by the tests' builder, and small texts for the other targets.
seed_image() {
  cat > build-fuzz/seed.cpp <<'CPP'
#include <fstream>
#include <limits>
#include "telemetry/image_builder.h"
int main(int, char** argv) {
  using namespace vt;
  auto save = [&](const char* name, const std::vector<uint8_t>& img) {
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary).write((const char*)img.data(), img.size());
  };
  {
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
    save("small", img);
  }
  {
    testimg::imageBuilder b;
    b.add("CarIdxLap", kInt, 16).add("CarIdxOnPit", kBool, 16).add("Flags", kBitfield).add("Rpm", kFloat);
    auto img = b.build(1, 64);
    b.begin();
    b.set("Rpm", 7000.5f);
    b.commit();
    save("arrays", img);
  }
}
CPP
  clang++ -std=c++20 -Isrc build-fuzz/seed.cpp src/telemetry/image.cpp src/core/text.cpp -o build-fuzz/seed
  build-fuzz/seed "$1"
}
# Seeds of the file reader: the start of the recording (its header, variables, session text and first
# samples).
seed_ibt() {
  if [ -f ../shared/fixtures/spielberg-testing.ibt ]; then
    head -c 60000 ../shared/fixtures/spielberg-testing.ibt > "$1/spielberg-head"
  else
    printf 'x' > "$1/empty"
  fi
}
# Seeds of the converters: page sets and blocks written field by field by the tests' builders.
seed_convert() {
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
  build-fuzz/seed-convert "$1"
}
seed_texts() {
  local dir="$1" target="$2"
  case "$target" in
    jsonbody)
      printf '{}' > "$dir/empty"
      printf '{"autoStart":false,"alpha":200,"scale":1.5,"ui":{"theme":"dark","w":[1,2,{"a":null}]},"positions":{"radar":[1,2,3,4]},"game":"auto"}' > "$dir/settings"
      printf '{"pin":" 012345 ","name":"Phone"}' > "$dir/pair"
      printf '{"action":"pin","on":false}' > "$dir/devices"
      printf '[[[[[[[[[[]]]]]]]]]]' > "$dir/nested"
      ;;
    session)
      printf 'WeekendInfo:\n TrackName: okayama short\n TrackID: 166\n TrackDisplayName: "Okayama"\n TrackConfigName: Short\n SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n - SessionNum: 1\n   SessionType: Race\nDriverInfo:\n DriverCarIdx: 1\n DriverCarFuelMaxLtr: 40.0\n DriverCarMaxFuelPct: 0.5\n Drivers:\n - CarIdx: 0\n   CarScreenName: Pace car\n - CarIdx: 1\n   UserName: Ren\xc3\xa9\n   CarID: 67\n   CarScreenName: Mazda MX-5\n   CarPath: mx5 mx52016\n' > "$dir/session"
      ;;
    host)
      printf 'localhost:8484' > "$dir/a"
      printf '[::1]:8484' > "$dir/b"
      printf 'gamingpc.fritz.box' > "$dir/c"
      printf 'pc.local' > "$dir/d"
      printf 'abc.trycloudflare.com' > "$dir/e"
      printf '192.168.1.5:8484' > "$dir/f"
      ;;
  esac
}

for t in "${targets[@]}"; do
  src="$(source_of "$t")"
  clang++ -std=c++20 -O1 -g $san $extra -fsanitize=fuzzer -Isrc "$src" build-fuzz/libfuzzlib.a $libs \
    -o "build-fuzz/${t}_fuzz"
  corpus="build-fuzz/corpus-$t"
  mkdir -p "$corpus" "build-fuzz/findings-$t"
  if [ -z "$(ls -A "$corpus")" ]; then
    case "$t" in
      image) seed_image "$corpus" ;;
      ibt) seed_ibt "$corpus" ;;
      convert) seed_convert "$corpus" ;;
      *) seed_texts "$corpus" "$t" ;;
    esac
  fi
  echo "== $t: $secs s"
  "build-fuzz/${t}_fuzz" -max_total_time="$secs" -max_len="$(maxlen_of "$t")" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings-$t/" "$corpus" 2>&1 | tee "build-fuzz/$t.log" |
    grep -E '^(#[0-9]+ *DONE|stat::|==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' || true
done
