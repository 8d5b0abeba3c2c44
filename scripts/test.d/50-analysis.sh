#!/usr/bin/env bash
# Static analysis and format check over every C++ source of the project
# (poller, simulator, tests, fuzz targets, benchmarks): clang-tidy with the
# committed .clang-tidy, cppcheck, and clang-format --dry-run against the
# committed .clang-format. Runs all three, then fails if any of them found
# something. clang-tidy's clean results are kept (scripts/clang-tidy-cached.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make clang clang-tidy clang-format cppcheck libgtest-dev python3

root=$PWD
db=$root/build-analysis
failed=()

# A compile database with clang's view of every target, the fuzz targets
# included (preset analysis); nothing needs to be built for it.
cmake --preset analysis >/dev/null

mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
  '*.cpp' '*.cc' '*.h' '*.hpp' | grep -v '^build')
mapfile -t units < <(python3 -c '
import json, os, sys
files = {os.path.relpath(e["file"], sys.argv[2]) for e in json.load(open(sys.argv[1]))}
print("\n".join(sorted(files)))' "$db/compile_commands.json" "$root")
for src in "${sources[@]}"; do
  case $src in
  *.cpp | *.cc)
    printf '%s\n' "${units[@]}" | grep -qxF "$src" ||
      echo "50-analysis: warning: $src is in no target of the build, so neither clang-tidy nor cppcheck sees it" >&2
    ;;
  esac
done

echo "--- clang-tidy (${#units[@]} files)"
# Headers are checked through the files that include them (HeaderFilterRegex).
# One log per file, so that parallel runs do not interleave their reports.
# A file found clean is not checked again while nothing that decides its
# result changes (scripts/clang-tidy-cached.py): clang-tidy took about 450 s
# of CPU a run, the most of any check.
tidy_cache=${TOF_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll}/clang-tidy
mkdir -p "$tidy_cache"
find "$tidy_cache" -type f -mtime +30 -delete
rm -rf "$db/tidy" && mkdir -p "$db/tidy"
if ! printf '%s\n' "${units[@]}" | xargs -P"$(jobs)" -I{} sh -c \
  '/usr/bin/python3 scripts/clang-tidy-cached.py "$1" . "$2" "$3" "$1/tidy/$(echo "$3" | tr / _).log"' \
  _ "$db" "$tidy_cache" {}; then
  failed+=(clang-tidy)
fi
kept=("$db"/tidy/*.kept)
[ -e "${kept[0]}" ] || kept=()
echo "clang-tidy: ${#kept[@]} of ${#units[@]} files clean as before, unchanged (results kept in $tidy_cache)"
cat "$db"/tidy/*.log >"$db/clang-tidy.log"
grep -v '^[0-9]* warnings\? generated' "$db/clang-tidy.log" || true
if [ ${#failed[@]} -ne 0 ]; then
  echo "clang-tidy findings, in short:"
  grep -oE '^[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$' "$db/clang-tidy.log" |
    sed -E "s|^$root/||; s|^([^ ]+): (warning\|error): .*(\[[^]]+\])$|  \\1 \\3|" | sed "s|,-warnings-as-errors||" | sort -u
fi

echo "--- cppcheck"
# Suppressed, and why:
# - usleepCalled: the poll loop is paced with usleep by design, and the
#   simulator and tests pace the same way; glibc keeps it.
if ! cppcheck --project="$db/compile_commands.json" --std=c++20 \
  --enable=warning,style,performance,portability --library=posix --library=googletest \
  --inline-suppr --suppress=usleepCalled \
  --error-exitcode=1 --quiet --template='{file}:{line}: {severity}: {message} [{id}]'; then
  failed+=(cppcheck)
fi

echo "--- clang-format (${#sources[@]} files)"
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  failed+=(clang-format)
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "50-analysis: FAIL: ${failed[*]} found problems (see above)" >&2
  exit 1
fi
echo "static analysis and format: clean"
