#include "comm/link.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace kvtx {

GivenBackBytes::Taken GivenBackBytes::take(std::span<std::uint8_t> into, int room,
                                           int (*frameLength)(std::span<const std::uint8_t>))
{
    Taken taken;
    if (m_bytes.empty())
        return taken;
    taken.count = int(std::min<std::size_t>({m_bytes.size(), std::size_t(std::max(0, room)), into.size()}));
    const int frame = frameLength(std::span<const std::uint8_t>(m_bytes.data(), std::size_t(taken.count)));
    if (frame > 0) {
        taken.count = frame;
        taken.whole = true;
    }
    std::copy_n(m_bytes.begin(), taken.count, into.begin());
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + taken.count);
    return taken;
}

int socketErrorNumber(int platformError)
{
#ifdef _WIN32
    return platformError; // Winsock numbers are the ones we log; WSAETIMEDOUT is 10060
#else
    if (platformError == ETIMEDOUT)
        return TimeoutErrorNumber;
    return platformError;
#endif
}

int resolverErrorNumber(int gaiCode, int savedErrno)
{
#ifdef _WIN32
    (void)savedErrno;
    return gaiCode; // getaddrinfo returns Winsock numbers (WSAHOST_NOT_FOUND ...)
#else
    switch (gaiCode) {
    case 0:
        return 0;
    case EAI_AGAIN:
        return TryAgainErrorNumber;
    case EAI_FAIL:
        return ResolverFailureErrorNumber;
    case EAI_SERVICE:
        return UnknownServiceErrorNumber;
    case EAI_MEMORY:
        return ENOMEM;
    case EAI_SYSTEM:
        return savedErrno != 0 ? socketErrorNumber(savedErrno) : ResolverFailureErrorNumber;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return HostNotFoundErrorNumber;
    default:
        return ResolverFailureErrorNumber;
    }
#endif
}

int serialErrorNumber(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
        return 0;
    case QSerialPort::DeviceNotFoundError:
        return 2; // ENOENT
    case QSerialPort::PermissionError:
        return 13; // EACCES
    case QSerialPort::OpenError:
        return 16; // EBUSY
    case QSerialPort::WriteError:
    case QSerialPort::ReadError:
        return 5; // EIO
    case QSerialPort::ResourceError:
        return 19; // ENODEV
    case QSerialPort::UnsupportedOperationError:
        return 22; // EINVAL
    case QSerialPort::TimeoutError:
        return TimeoutErrorNumber;
    case QSerialPort::NotOpenError:
        return 9; // EBADF
    case QSerialPort::UnknownError:
    default:
        return 5; // EIO
    }
}

} // namespace kvtx
