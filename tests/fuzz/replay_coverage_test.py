#!/usr/bin/env python3
# Every fuzz target (fuzz/<name>_fuzzer.cpp) has kept inputs in
# fuzz/seeds/<name>/ and a replay test, tests/fuzz/<name>_replay_test.cpp,
# that runs them through that target's driver; and every replay test names
# a target that exists.
import os
import re
import sys

tests = os.environ.get("KOVO_TESTS", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
root = os.path.dirname(os.path.abspath(tests))
fuzz = os.path.join(root, "fuzz")
replays = os.path.join(tests, "fuzz")

failures = []
targets = sorted(f[:-len("_fuzzer.cpp")] for f in os.listdir(fuzz) if f.endswith("_fuzzer.cpp"))
if not targets:
    failures.append("no fuzz targets found in %s" % fuzz)
for t in targets:
    seeds = os.path.join(fuzz, "seeds", t)
    if not os.path.isdir(seeds) or not any(os.path.isfile(os.path.join(seeds, f)) for f in os.listdir(seeds)):
        failures.append("%s: no kept inputs in %s" % (t, seeds))
    replay = os.path.join(replays, t + "_replay_test.cpp")
    if not os.path.isfile(replay):
        failures.append("%s: no replay test %s" % (t, replay))
        continue
    with open(replay) as f:
        text = f.read()
    if '#include "../../fuzz/%s_fuzzer.cpp"' % t not in text or \
            not re.search(r"KOVO_FUZZ_REPLAY\(%s," % re.escape(t), text):
        failures.append("%s: %s does not replay that target's seeds through its driver" % (t, replay))
for f in sorted(os.listdir(replays)):
    m = re.fullmatch(r"(.+)_replay_test\.cpp", f)
    if m and m.group(1) not in targets:
        failures.append("%s replays a target that does not exist" % f)

for f in failures:
    print("FAIL " + f)
print("%d fuzz targets, %d problems" % (len(targets), len(failures)))
sys.exit(1 if failures else 0)
