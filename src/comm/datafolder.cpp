#include "comm/datafolder.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

namespace kvtx {

namespace {

// The user's Documents folder: the profile folder (with one trailing separator) and "Documents".
// The shell's own, possibly redirected, Documents folder is deliberately not used, so the data
// always lands in the same place for a given profile.
QString documentsFolder(const QString& profile, QChar sep)
{
    QString path = profile;
    if (!path.isEmpty() && !path.endsWith(sep))
        path.append(sep);
    path.append(QStringLiteral("Documents"));
    return path;
}

} // namespace

QChar PathSeparator()
{
#ifdef _WIN32
    return QLatin1Char('\\');
#else
    return QLatin1Char('/');
#endif
}

QString ProfileFolder()
{
#ifdef _WIN32
    wchar_t path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_PROFILE | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
        return {};
    QString profile = QString::fromWCharArray(path);
    while (profile.endsWith(QLatin1Char('\\')))
        profile.chop(1);
    return profile;
#else
    QString home = qEnvironmentVariable("HOME");
    // "/" as home keeps its one separator; longer paths lose a trailing one.
    while (home.size() > 1 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    return home;
#endif
}

QString CompanyFolder(const QString& profile, QChar sep)
{
    return documentsFolder(profile, sep) + sep + QStringLiteral("Kestrimo");
}

QString DefaultDataFolder(const QString& profile, QChar sep)
{
    return CompanyFolder(profile, sep) + sep + QStringLiteral("KVTx") + sep;
}

QString DeviceDataFolder(const QString& profile, QChar sep, const QString& family, const QString& linkName)
{
    return CompanyFolder(profile, sep) + sep + family + sep + SafeLinkName(linkName) + sep;
}

QString SafeLinkName(const QString& linkName)
{
    QString name = linkName;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    if (name.isEmpty())
        return QStringLiteral("_");
    bool onlyDots = true;
    for (const QChar c : std::as_const(name))
        onlyDots = onlyDots && c == QLatin1Char('.');
    if (onlyDots)
        name.fill(QLatin1Char('_'));
    return name;
}

QString CompanyFolder() { return CompanyFolder(ProfileFolder(), PathSeparator()); }

QString DefaultDataFolder() { return DefaultDataFolder(ProfileFolder(), PathSeparator()); }

QString DeviceDataFolder(const QString& family, const QString& linkName)
{
    return DeviceDataFolder(ProfileFolder(), PathSeparator(), family, linkName);
}

QString NodeName(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                          u == u'_' || u == u'-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("_") : out;
}

} // namespace kvtx
