#pragma once

#include <QString>

// The firmware release built into the program's resources. The engine reads
// firmware from real files, so the release is copied out into a temporary
// folder that lives until the process exits.
class cDefaultFirmware
{
public:
    // Copies the release out (once per process; later calls copy again into
    // the same folder) and returns the local-file URL of its folder, e.g.
    // "file:///tmp/korvel-ostrand-utility-Xa12Bc/defaultFirmware"; empty when
    // no temporary folder can be made.
    static QString extract();
    // "V" and the first line of the built-in version.txt, or "" when it
    // cannot be read.
    static QString readVersion();
    // The same for any version file (a resource or a real file).
    static QString readVersion(const QString &versionFile);
};
