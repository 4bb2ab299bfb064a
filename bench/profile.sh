#!/usr/bin/env bash
# Prints the profile subsystem's figures against their targets: a scan of a
# working folder of 100,000 files (it stops at 500 collected) and role
# inference over the generated vault of 20,000 notes (KNOWLEDGE_NOTES to change).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
NOTES=${KNOWLEDGE_NOTES:-20000}
tool="$BUILD/bench/profile_figures"
gen="$BUILD/bench/gen_vault"
for exe in "$tool" "$gen"; do
  if [ ! -x "$exe" ]; then
    echo "profile: $exe not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" --make-tree "$work/tree"
"$gen" --out "$work/vault" --notes "$NOTES" 2>/dev/null
scan=$("$tool" --scan "$work/tree")
roles=$("$tool" --roles "$work/vault")

python3 - "$scan" "$roles" "$NOTES" <<'PY'
import json, sys
scan, roles, notes = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
def row(name, value, unit, target=None):
    verdict = "" if target is None else f"  (target <= {target} {unit}: {'met' if value <= target else 'MISSED'})"
    print(f"profile {name:<22} {value:10.3f} {unit}{verdict}")
print(f"profile scan of 100,000 files: {scan['files']} collected; role inference over {notes} notes: "
      f"{roles['roles']} roles, best {roles['best']}")
row("scan time", scan["ms"] / 1000, "s", 1)
row("scan peak memory", scan["peak_rss_mb"], "MB", 50)
row("role inference time", roles["ms"] / 1000, "s", 1 if notes >= 20000 else None)
row("role inference memory", roles["peak_rss_mb"], "MB")
PY
