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
# build-fuzz/findings-<target>/; each run's output goes to build-fuzz/<target>.log, and a summary at the end
# gives each target's executions per second. The script fails (non-zero, with the reason) when a source or
# target does not build, and after the runs when a target stopped on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-300}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(image jsonbody session host ibt convert); fi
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
    ibt) echo 8192 ;;
    convert) echo 65536 ;;
  esac
}

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
pkgs="libsecret-1 pugixml libzip libqrencode libpng xcb xcb-shape xcb-randr"
die() { echo "fuzz.sh: $*" >&2; exit 1; }
command -v clang++ >/dev/null || die "clang++ is not installed"
command -v ninja >/dev/null || die "ninja is not installed"
pkg-config --exists $pkgs || die "missing development files: $(pkg-config --print-errors --exists $pkgs 2>&1 | tr '\n' ' ')"
for t in "${targets[@]}"; do source_of "$t" >/dev/null; done
mkdir -p build-fuzz

# The program's sources (what CMake puts in its library: everything under src/ but tests, fuzz targets,
# main, the server and the GTK and D-Bus modules), instrumented, into one archive; each target links only
# what it needs. Every one of them must compile, and every target must link: the build is a ninja file
# (with the compiler's header dependencies, so a second run compiles only what changed), and a source or
# target that does not build stops the script. Two sources are left out by name, as clang 14 cannot
# build their Boost.Asio coroutines (Asio sees no co_await support beside libstdc++, and with it turned on
# the back end fails, "Cannot represent a difference across sections"): the HTTP server core and the
# WebSocket client. No target needs them; a target that comes to need them fails to link, loudly.
mapfile -t sources < <(find src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp' ! -path src/main.cpp \
  ! -path 'src/server/*' ! -name '*_gtk.cpp' ! -name '*_dbus.cpp' \
  ! -path src/core/http_server.cpp ! -path src/online/wsclient.cpp | sort)
# Coverage counts the program's own code: the standard library's and the JSON library's inline code is
# left uninstrumented (its comparisons, traced for every character a string copies, took most of the
# time of the image and file-reader targets and added no paths of ours), except in the JSON reader
# (src/core/jsonio.cpp), whose parser the JSON-body target explores the syntax through.
cat > build-fuzz/coverage-ignore.txt <<'LIST'
fun:_ZNSt*
fun:_ZNKSt*
fun:_ZSt*
fun:_ZN9__gnu_cxx*
fun:_ZNK9__gnu_cxx*
fun:_ZN8nlohmann*
fun:_ZNK8nlohmann*
LIST
{
  echo "builddir = build-fuzz"
  echo "cover = -fsanitize-coverage-ignorelist=build-fuzz/coverage-ignore.txt"
  echo "cxx = $(command -v ccache >/dev/null && echo "ccache ")clang++"
  echo "cflags = -std=c++20 -O1 -g $san $(pkg-config --cflags $pkgs) -Isrc"
  echo "libs = -lcurl -lssl -lcrypto -lz $(pkg-config --libs $pkgs) -ldl -lrt -pthread"
  echo "rule cc"
  echo "  command = \$cxx \$cflags \$cover -fsanitize=fuzzer-no-link -MMD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = compile \$in"
  echo "rule archive"
  echo "  command = rm -f \$out && ar rcs \$out \$in"
  echo "  description = archive \$out"
  echo "rule link"
  echo "  command = clang++ \$cflags -fsanitize=fuzzer \$in \$libs -o \$out"
  echo "  description = link \$out"
  objs=()
  for f in "${sources[@]}"; do
    o="build-fuzz/obj/${f//\//_}.o"
    objs+=("$o")
    echo "build $o: cc $f"
    if [ "$f" = src/core/jsonio.cpp ]; then echo "  cover ="; fi
  done
  echo "build build-fuzz/libfuzzlib.a: archive ${objs[*]}"
  for t in "${targets[@]}"; do
    f="$(source_of "$t")"
    echo "build build-fuzz/obj/${f//\//_}.o: cc $f"
    echo "build build-fuzz/${t}_fuzz: link build-fuzz/obj/${f//\//_}.o build-fuzz/libfuzzlib.a"
  done
} > build-fuzz/build.ninja.new
mv build-fuzz/build.ninja.new build-fuzz/build.ninja
jobs="${FUZZ_JOBS:-$(( $(nproc) > 2 ? $(nproc) / 2 : 1 ))}"
fuzzers=()
for t in "${targets[@]}"; do fuzzers+=("build-fuzz/${t}_fuzz"); done
ninja -f build-fuzz/build.ninja -j "$jobs" "${fuzzers[@]}" ||
  die "the build failed (the compiler's message above names the source or target that does not build)"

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
# Seeds of the file reader: small files, so that each run spends its time on the reader's checks rather
# than on thousands of bytes of names and text. One written by the tests' builders (every value type, an
# array, a text, a NaN, an unknown type, a session text in Latin-1), and, when the recording is there, the
# recording cut down: its first variables and one array, repacked into short samples (the first, a middle
# and the last), with the start of its session text.
seed_ibt() {
  cat > build-fuzz/seed-ibt.cpp <<'CPP'
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include "telemetry/ibtwrite_test.h"
#include "telemetry/image_builder.h"
int main(int argc, char** argv) {
  using namespace vt;
  auto save = [&](const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary).write((const char*)bytes.data(), bytes.size());
  };
  {
    testimg::imageBuilder b;
    b.add("Speed", kFloat, 1, "m/s").add("Gear", kInt).add("Name", kChar, 8).add("T", kDouble, 1, "s")
        .add("A", kFloat, 3).add("B", kBool).add("Flags", kBitfield, 1, "irsdk_Flags").add("Lap", kInt, 4)
        .add("X", 9);
    auto img = b.build(1, 256);
    b.setSession("WeekendInfo:\n TrackID: 1\nDriverInfo:\n DriverCarIdx: 1\n Drivers:\n - CarIdx: 1\n   UserName: Ren\xe9\n");
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 3; ++i) {
      b.begin();
      b.set("Speed", 10.5f * i);
      b.set("Gear", i - 1);
      b.setText("Name", i == 1 ? "Ren\xe9" : "Anna");
      b.set("T", i == 2 ? std::numeric_limits<double>::quiet_NaN() : 1.0 * i);
      b.set("A", std::numeric_limits<float>::infinity(), 1);
      b.set("B", i & 1);
      b.set("Flags", 0x10000004);
      b.set("Lap", 3, i);
      b.commit();
      records.emplace_back(b.frame(), b.frame() + b.bufLen());
    }
    save("built", ibtwrite::fromImage(img, records, 60));
  }
  if (argc < 3) return 0;
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto get = [&](size_t off) {
    int32_t v = 0;
    if (off + 4 <= rec.size()) std::memcpy(&v, rec.data() + off, 4);
    return v;
  };
  const size_t sessOff = get(20), varOff = get(28), first = get(52), len = get(36), numVars = get(24);
  if (rec.size() < 144 || varOff + 144 * numVars > rec.size() || first + len > rec.size() || len == 0) return 0;
  const size_t total = (rec.size() - first) / len;
  std::vector<size_t> keep;
  for (size_t i = 0; i < numVars && keep.size() < 20; ++i) keep.push_back(i);
  for (size_t i = 20; i < numVars; ++i) {
    if (get(varOff + 144 * i + 8) > 1) {
      keep.push_back(i);
      break;
    }
  }
  auto sizeOf = [](int32_t typ) { return typ == kDouble ? 8 : typ == kChar || typ == kBool ? 1 : 4; };
  std::vector<size_t> at;  // each kept variable's offset in the cut samples
  size_t cutLen = 0;
  for (size_t i : keep) {
    at.push_back(cutLen);
    cutLen += sizeOf(get(varOff + 144 * i)) * std::max(1, get(varOff + 144 * i + 8));
  }
  std::string session(reinterpret_cast<const char*>(rec.data()) + sessOff, std::min<size_t>(get(16), rec.size() - sessOff));
  session = session.substr(0, session.find('\0'));
  session = session.substr(0, session.rfind('\n', 700) + 1);
  const size_t cutVars = 144, cutSess = cutVars + 144 * keep.size(), cutFirst = cutSess + session.size() + 1;
  const size_t picks[] = {0, total / 2, total - 1};
  std::vector<uint8_t> out(cutFirst + cutLen * std::size(picks), 0);
  std::memcpy(out.data(), rec.data(), 144);  // header and disk sub-header, then the fields that change
  auto put = [&](size_t off, size_t v) {
    const int32_t x = static_cast<int32_t>(v);
    std::memcpy(out.data() + off, &x, 4);
  };
  put(16, session.size() + 1);
  put(20, cutSess);
  put(24, keep.size());
  put(28, cutVars);
  put(36, cutLen);
  put(48, std::size(picks));
  put(52, cutFirst);
  put(140, std::size(picks));
  std::memcpy(out.data() + cutSess, session.data(), session.size());
  for (size_t k = 0; k < keep.size(); ++k) {
    const size_t from = varOff + 144 * keep[k];
    std::memcpy(out.data() + cutVars + 144 * k, rec.data() + from, 144);
    put(cutVars + 144 * k + 4, at[k]);
    const size_t n = (k + 1 < keep.size() ? at[k + 1] : cutLen) - at[k];
    for (size_t r = 0; r < std::size(picks); ++r) {
      std::memcpy(out.data() + cutFirst + cutLen * r + at[k], rec.data() + first + len * picks[r] + get(from + 4), n);
    }
  }
  save("recording-cut", out);
}
CPP
  clang++ -std=c++20 -Isrc build-fuzz/seed-ibt.cpp src/telemetry/image.cpp src/core/text.cpp -o build-fuzz/seed-ibt
  local recording=../shared/fixtures/spielberg-testing.ibt
  if [ -f "$recording" ]; then build-fuzz/seed-ibt "$1" "$recording"; else build-fuzz/seed-ibt "$1"; fi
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

# The runs. A run that stops on a finding (a crash, a leak, a sanitizer report) fails the script at the
# end, after the other targets have run; the summary gives each target's executions and speed, and the
# time 10 million executions take at that speed.
failed=()
summary=()
for t in "${targets[@]}"; do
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
  status=0
  "build-fuzz/${t}_fuzz" -max_total_time="$secs" -max_len="$(maxlen_of "$t")" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings-$t/" "$corpus" > "build-fuzz/$t.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ *DONE|stat::|==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "build-fuzz/$t.log" || true
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$t.log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "build-fuzz/$t.log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    summary+=("$(printf '%-9s FAILED (exit %s; see build-fuzz/%s.log and build-fuzz/findings-%s/)' "$t" "$status" "$t" "$t")")
  elif [ -n "$rate" ] && [ "$rate" -gt 0 ]; then
    summary+=("$(printf '%-9s %10s runs  %7s/s  10M runs in %5.1f min' "$t" "$runs" "$rate" "$(echo "10000000 / $rate / 60" | bc -l)")")
  else
    summary+=("$(printf '%-9s %10s runs  (no speed reported)' "$t" "${runs:-?}")")
  fi
done
echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then die "findings in: ${failed[*]}"; fi
