# Writes the source that carries the program's build date and time. It runs whenever the
# program is built again, so the About box never shows the time the build folder was configured.
# -DOUT=<file to write>
string(TIMESTAMP stamp "%Y/%m/%d %H:%M:%S")
file(WRITE "${OUT}" "// Written at every build of the program.
#include \"shell/buildstamp.h\"

// The marker in front of the stamp lets a test find it in the executable.
const char* kvtx::BuildStamp()
{
    return &\"kvtx-build-stamp ${stamp}\"[17];
}
")
