# Sourced by the build scripts with $build set: Ninja for a build folder not yet configured,
# when it is installed (it schedules the whole build at once and starts quicker than make); a
# folder configured earlier keeps its generator.
generator=()
if [ -z "${CMAKE_GENERATOR:-}" ] && [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
