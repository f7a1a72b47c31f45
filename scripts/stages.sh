# Sourced by the scripts that run several stages (scripts/test.sh, scripts/sanitize.sh): each
# stage runs whatever failed before it, and the run ends on one line that names what failed.
#   stage <name> <command...>                 runs the command as the stage <name>
#   stage_after <earlier> <name> <command...> the same, but skipped (and said why) when the
#                                             stage <earlier>, whose output it needs, did not pass
#   stages_verdict <script>                   prints "<script>: PASS (N stages)" or
#                                             "<script>: FAIL (a, b)" and returns 0 or 1
# A stage's command runs in a subshell under set -e of its own, so that a failing command of
# it ends that stage only.
stages_passed=()
stages_failed=()
stages_skipped=()

stage() {
  local name="$1" status errexit=0 start=$SECONDS
  shift
  echo "==== $name"
  # Not "(...) || status=$?": inside a tested command bash ignores set -e altogether.
  case "$-" in *e*) errexit=1 ;; esac
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  if [ "$errexit" -eq 1 ]; then set -e; fi
  if [ "$status" -eq 0 ]; then
    echo "==== $name: passed in $((SECONDS - start)) s"
    stages_passed+=("$name")
  else
    echo "==== $name: FAILED (exit status $status) after $((SECONDS - start)) s"
    stages_failed+=("$name")
  fi
}

stage_after() {
  local earlier="$1" name="$2" passed
  shift 2
  for passed in "${stages_passed[@]}"; do
    if [ "$passed" = "$earlier" ]; then
      stage "$name" "$@"
      return 0
    fi
  done
  echo "==== $name: SKIPPED ($earlier did not pass)"
  stages_skipped+=("$name")
}

# The names joined with ", ".
stages_joined() {
  local joined="" name
  for name in "$@"; do joined="${joined:+$joined, }$name"; done
  echo "$joined"
}

stages_verdict() {
  local script="$1" failed
  if [ "${#stages_failed[@]}" -eq 0 ] && [ "${#stages_skipped[@]}" -eq 0 ]; then
    echo "$script: PASS (${#stages_passed[@]} stages)"
    return 0
  fi
  failed="$(stages_joined "${stages_failed[@]}")"
  if [ "${#stages_skipped[@]}" -ne 0 ]; then
    failed="${failed:+$failed; }skipped: $(stages_joined "${stages_skipped[@]}")"
  fi
  echo "$script: FAIL ($failed)"
  return 1
}
