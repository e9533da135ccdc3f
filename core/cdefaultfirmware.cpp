#include "core/cdefaultfirmware.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>

namespace {

// Created on first use, removed with its contents at process exit.
QTemporaryDir &temporaryFolder()
{
    static QTemporaryDir folder;
    return folder;
}

const char *const kModelFolders[] = {"UpdTarn", "UpdFell"};
const char *const kFiles[] = {"DT_FPGA.bin", "DT_Main.bin", "Update.dat"};

}  // namespace

QString cDefaultFirmware::extract()
{
    QTemporaryDir &folder = temporaryFolder();
    if (!folder.isValid()) {
        qWarning() << "No temporary folder for the built-in firmware:" << folder.errorString();
        return QString();
    }
    const QString root = folder.path() + QStringLiteral("/defaultFirmware");
    QDir().mkdir(root);
    for (const char *model : kModelFolders)
        QDir().mkdir(root + QLatin1Char('/') + QLatin1String(model));
    for (const char *model : kModelFolders) {
        for (const char *file : kFiles) {
            const QString relative = QLatin1String(model) + QLatin1Char('/') + QLatin1String(file);
            const QString target = root + QLatin1Char('/') + relative;
            // A copy never overwrites: a second extraction starts from nothing.
            QFile::remove(target);
            // A file that fails to copy is missing from the folder; the
            // update that needs it says so.
            if (!QFile::copy(QStringLiteral(":/defaultFirmware/") + relative, target))
                qWarning() << "Built-in firmware file not extracted:" << relative;
        }
    }
    // The temporary path already starts with "/" on Linux; the URL is built
    // from it, not by putting "file:///" in front.
    return QUrl::fromLocalFile(root).toString();
}

QString cDefaultFirmware::readVersion()
{
    return readVersion(QStringLiteral(":/defaultFirmware/version.txt"));
}

QString cDefaultFirmware::readVersion(const QString &versionFile)
{
    QFile file(versionFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Failed to open version.txt:" << file.errorString();
        return QString();
    }
    QTextStream in(&file);
    QString line;
    if (!in.atEnd())
        line = in.readLine();
    return QStringLiteral("V") + line;
}
