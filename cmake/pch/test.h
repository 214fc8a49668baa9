// The core's headers and QtTest, for the tests of the core.
#include "core.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
