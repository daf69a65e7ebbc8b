#!/usr/bin/env python3
"""The include check of cmake/check_layers.py over small trees made for each case:
what it must refuse and what it must let through."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "check_layers.py")

# (name, {file: text}, expected exit code, text the report must hold)
CASES = [
    ("downward includes pass",
     {"src/CoreUtils.h": "", "src/crypto/A.cpp": '#include "CoreUtils.h"\n',
      "src/link/stream/B.cpp": '#include "crypto/A.h"\n', "src/crypto/A.h": ""},
     0, "no upward includes"),
    ("core includes link",
     {"src/CoreUtils.cpp": '#include "link/stream/LinkBase.h"\n', "src/link/stream/LinkBase.h": ""},
     1, "src/CoreUtils.cpp:1: core includes link"),
    ("crypto and rudp stand apart",
     {"src/rudp/R.cpp": '#include "crypto/K.h"\n', "src/crypto/K.h": ""},
     1, "rudp includes crypto"),
    ("link names the control",
     {"src/CoreGlobalCtrlBase.h": "", "src/link/stream/L.cpp": '#include "CoreGlobalCtrlBase.h"\n'},
     1, "src/link/stream/L.cpp: link reaches the core's control"),
    ("link reaches the control through a core header",
     {"src/CoreGlobalCtrlBase.h": "", "src/CoreFail.h": '#include "CoreGlobalCtrlBase.h"\n',
      "src/crypto/C.cpp": '#include "CoreFail.h"\n'},
     1, "crypto reaches the core's control (src/CoreFail.h -> src/CoreGlobalCtrlBase.h)"),
    ("link folders in one direction",
     {"src/link/stream/S.h": "", "src/link/server/V.h": '#include "link/stream/S.h"\n',
      "src/link/mqtt/M.cpp": '#include "link/server/V.h"\n#include "link/stream/S.h"\n',
      "src/link/R.cpp": '#include "link/mqtt/M.h"\n', "src/link/mqtt/M.h": ""},
     0, "no upward includes"),
    ("link folders in a cycle",
     {"src/link/server/V.h": '#include "link/mqtt/M.h"\n', "src/link/mqtt/M.h": "",
      "src/link/mqtt/M.cpp": '#include "link/server/V.h"\n'},
     1, "link folders in a cycle (mqtt, server): mqtt -> server (src/link/mqtt/M.cpp:1); "
        "server -> mqtt (src/link/server/V.h:1)"),
    ("a link folder back to the top of link",
     {"src/link/R.h": "", "src/link/R.cpp": '#include "link/zelk/Z.h"\n',
      "src/link/zelk/Z.h": '#include "link/R.h"\n'},
     1, "link folders in a cycle (., zelk)"),
    ("the core and the alarm service may use the control",
     {"src/CoreGlobalCtrlBase.h": "", "src/CoreUtils.cpp": '#include "CoreGlobalCtrlBase.h"\n',
      "src/Base/G.cpp": '#include "CoreGlobalCtrlBase.h"\n'},
     0, "no upward includes"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "includes", root], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    failed = 0
    for name, files, code, text in CASES:
        got_code, out = run(files)
        if got_code != code or text not in out:
            failed += 1
            print(f"FAIL {name}: exit {got_code} (want {code}), output:\n{out}")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
