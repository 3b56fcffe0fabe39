# The EDK II build workspace as build-target.sh and ovmf-build.sh both use it.
# Sourced, not run: the functions call the sourcing script's fail().

# edk2_prepare_workspace EDK2 WS JOBS
# Takes the workspace's lock for the rest of the calling script (two builds
# would share Build/ and Conf/.cache), drops what a build against another EDK II
# tree left, builds BaseTools once and brings Conf/ up to the tree's templates.
edk2_prepare_workspace() {
  local edk2=$1 ws=$2 jobs=$3 conf src
  mkdir -p "$ws/Conf"
  exec 9>"$ws/.lock"
  flock 9

  # A workspace made against another EDK II tree holds stale AutoGen and objects.
  if [ "$(cat "$ws/.edk2-tree" 2>/dev/null || true)" != "$edk2" ]; then
    rm -rf "$ws/Build" "$ws/Conf"
    mkdir -p "$ws/Conf"
    echo "$edk2" > "$ws/.edk2-tree"
  fi

  if [ ! -x "$edk2/BaseTools/Source/C/bin/GenFw" ]; then
    echo "building BaseTools in $edk2/BaseTools" >&2
    make -C "$edk2/BaseTools" -j"$jobs" PYTHON_COMMAND=/usr/bin/python3 > "$ws/basetools.log" 2>&1 \
      || { tail -n 40 "$ws/basetools.log" >&2; fail "BaseTools did not build (log: $ws/basetools.log)"; }
  fi

  # Copied only when they differ, so that an unchanged Conf keeps re-runs incremental.
  for conf in build_rule tools_def target; do
    src="$edk2/BaseTools/Conf/$conf.template"
    cmp -s "$src" "$ws/Conf/$conf.txt" || cp "$src" "$ws/Conf/$conf.txt"
  done
}

# edk2_enter_workspace EDK2 WS PACKAGES_PATH
# Sets the environment EDK II's build reads and leaves the shell in WS with
# `build` on its path.
edk2_enter_workspace() {
  local edk2=$1 ws=$2 setup_rc
  export WORKSPACE="$ws"
  export PACKAGES_PATH="$3"
  export EDK_TOOLS_PATH="$edk2/BaseTools"
  export CONF_PATH="$ws/Conf"
  export PYTHON_COMMAND=/usr/bin/python3
  # edksetup.sh is written for interactive shells: unset variables and failing
  # probes are normal inside it.
  set +eu
  cd "$ws"
  . "$edk2/edksetup.sh" BaseTools > "$ws/edksetup.log" 2>&1
  setup_rc=$?
  set -eu
  [ $setup_rc = 0 ] || { cat "$ws/edksetup.log" >&2; fail "edksetup.sh failed"; }
}
