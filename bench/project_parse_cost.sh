#!/usr/bin/env bash
# Time and peak resident memory of reading generated native projects of about
# MB megabytes (default 200) whole: a list of one-digit chapter markers, of
# segments, of export records, and one long string, each refused by a member
# after its last byte (so the whole text is parsed before the refusal), read by
# --export-videoredo-project. Run by hand:
#   bench/project_parse_cost.sh [MB]
# Prints per shape the size, seconds, peak RSS and (peak - the worker's own
# peak on a tiny project) / size. Target: within 64 MiB plus a few times the
# size, seconds linear in the size.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

megabytes=${1:-200}
use_worker_or_build
use_bench_caches project-parse-cache
folder="$build/project-parse-cost"
mkdir -p "$folder"

project_of() {  # SHAPE BYTES FILE
  python3 - "$1" "$2" "$3" <<'PY'
import sys
shape, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
seg = '{"source_uuid":"u","video_stream":0,"first_display_frame":0,"end_display_frame_exclusive":1}'
exp = '{"source_uuid":"","output_uuid":"","first_frame":0,"end_frame":0,"status":""}'
segments, exports, markers, journal = seg, "", "", ""
if shape == "markers": markers = ",".join(["0"] * (n // 2))
elif shape == "segments": segments = ",".join([seg] * (n // (len(seg) + 1)))
elif shape == "exports": exports = ",".join([exp] * (n // (len(exp) + 1)))
elif shape == "string": journal = "a" * n
text = ('{"schema":"project-v1","sources":[{"source_uuid":"u","canonical_path":"/missing.mkv","audio_stream":null,'
        '"audio_time_base_num":0,"audio_time_base_den":0,"audio_sample_rate":0,"audio_channels":0,'
        '"selected_streams":[]}],"segments":[' + segments + '],"exports":[' + exports + '],"chapter_markers":[' +
        markers + '],"scene_mode":false,"audio_offset_ms":0,"journal_path":"' + journal + '",'
        '"audio_validation_status":"","audio_adjustment_enabled":false,"audio_gain_db":0,'
        '"audio_output_codec":"source","selection_start":null,"selection_end":null,"output_profile_id":"","x":1}')
open(out, "w").write(text + "\n")
PY
}

project_of tiny 0 "$folder/tiny.vproj"
read -r _ base_kb < <(time_and_peak "$worker" --export-videoredo-project --project "$folder/tiny.vproj" \
  --output "$folder/out.Vprj")
for shape in markers segments exports string; do
  project="$folder/$shape.vproj"
  project_of "$shape" $((megabytes * 1000000)) "$project"
  size=$(stat -c %s "$project")
  read -r seconds peak_kb < <(time_and_peak "$worker" --export-videoredo-project --project "$project" \
    --output "$folder/out.Vprj")
  printf '%-8s %d bytes, %s s, peak %d kB, (peak - %d kB) / size %.2f\n' "$shape" "$size" "$seconds" "$peak_kb" \
    "$base_kb" "$(awk -v a="$peak_kb" -v b="$base_kb" -v s="$size" 'BEGIN { print (a - b) * 1024 / s }')"
  rm -f "$project"
done
