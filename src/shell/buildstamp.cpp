// Fallback build stamp for anything that links the core without the program's own stamp
// (keep this file to this one function, see buildstamp.h).
#include "shell/buildstamp.h"

#include "buildinfo.h"

const char* kvtx::BuildStamp()
{
    return KVTX_BUILD_DATE " " KVTX_BUILD_TIME;
}
