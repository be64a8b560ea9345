# Stands in for the power-cut tests in a build configured without libfuse3:
# fails and says why, instead of the label running no test at all.
message(FATAL_ERROR "the power-cut tests were not built: this build was configured without libfuse3, so the "
                    "recording disk (sim/measure/recording_disk) does not exist; install libfuse3-dev and fuse3 "
                    "(scripts/install-deps.sh), configure again and build")
