#pragma once

namespace kvtx {

// When the program was built, local time, as "yyyy/mm/dd hh:mm:ss".
// The executable links a definition written at each of its builds. The core library carries a
// fallback (src/shell/buildstamp.cpp, the time its build folder was configured) for tests and
// tools; it sits alone in its object file, so the linker takes it from the library only where
// the executable does not bring its own.
[[nodiscard]] const char* BuildStamp();

} // namespace kvtx
