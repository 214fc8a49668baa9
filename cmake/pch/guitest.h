// The window's headers and QtTest, for the tests of the window.
#include "gui.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
