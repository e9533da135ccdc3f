/*
 * Lists one folder as a Qt list model for a file chooser. Each setter normalises its value and
 * calls reload only on a real change. reload rebuilds the entries inside a model reset and sets
 * error to explain an unreadable folder or a cut-off list. The remaining helpers let the chooser
 * turn typed text into paths, jump to an entry by prefix and offer starting places.
 */
#include "model/cfolderlisting.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QUrl>

namespace {

// Folders with many thousands of entries would stall the window while the
// list is built; past this many the rest are left out and said so.
constexpr int kMaxEntries = 5000;

QString sizeText(qint64 bytes)
{
    // One decimal place with SI units (powers of 1000), in the user's locale, e.g. 1234567 bytes
    // shows as about 1.2 MB.
    return QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

}  // namespace

cFolderListing::cFolderListing(QObject *parent) : QAbstractListModel(parent) {}

void cFolderListing::setFolder(const QString &folder)
{
    // Cleaning before the comparison makes "/tmp/a/../b" and "/tmp/b" the same folder, so neither
    // a signal nor a reload follows.
    const QString clean = folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath());
    if (clean == m_folder)
        return;
    m_folder = clean;
    emit folderChanged();
    reload();
}

void cFolderListing::setNameFilters(const QStringList &filters)
{
    if (filters == m_nameFilters)
        return;
    m_nameFilters = filters;
    emit nameFiltersChanged();
    reload();
}

void cFolderListing::setShowFiles(bool show)
{
    if (show == m_showFiles)
        return;
    m_showFiles = show;
    emit showFilesChanged();
    reload();
}

void cFolderListing::refresh() { reload(); }

void cFolderListing::reload()
{
    // The count and error are captured before the reset so that countChanged and errorChanged fire
    // only when the values actually differ.
    const int before = count();
    const QString errorBefore = m_error;
    beginResetModel();
    m_entries.clear();
    m_error.clear();
    if (!m_folder.isEmpty()) {
        QDir dir(m_folder);
        if (!dir.exists()) {
            m_error = QStringLiteral("This folder does not exist.");
        } else if (!QFileInfo(m_folder).isReadable()) {
            m_error = QStringLiteral("This folder cannot be read.");
        } else {
            // Without QDir::Hidden, hidden entries are excluded; NoDotAndDotDot drops "." and
            // "..".
            const QFileInfoList folders =
                dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
            for (const QFileInfo &f : folders) {
                // Folders are added first and count toward the cap, so a folder with kMaxEntries
                // subfolders shows none of its files.
                if (int(m_entries.size()) >= kMaxEntries)
                    break;
                m_entries.push_back({f.fileName(), f.absoluteFilePath(), true, QString()});
            }
            if (m_showFiles) {
                // Name filters apply only to files; every subfolder is listed whatever the filters
                // say.
                const QFileInfoList files =
                    dir.entryInfoList(m_nameFilters, QDir::Files, QDir::Name | QDir::IgnoreCase);
                for (const QFileInfo &f : files) {
                    if (int(m_entries.size()) >= kMaxEntries)
                        break;
                    const QString when =
                        QLocale::system().toString(f.lastModified(), QStringLiteral("yyyy-MM-dd HH:mm"));
                    // The detail column is the size, three spaces, then the local modification
                    // time, e.g. "12.3 kB   2024-01-05 09:30".
                    m_entries.push_back({f.fileName(), f.absoluteFilePath(), false, sizeText(f.size()) + "   " + when});
                }
            }
            // The message is set whenever the list holds kMaxEntries entries, and it replaces no
            // other error because the read succeeded.
            if (int(m_entries.size()) >= kMaxEntries)
                m_error = QStringLiteral("Only the first %1 entries are shown.").arg(kMaxEntries);
        }
    }
    endResetModel();
    if (count() != before)
        emit countChanged();
    if (m_error != errorBefore)
        emit errorChanged();
}

int cFolderListing::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : count();
}

QVariant cFolderListing::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Entry &e = m_entries[size_t(index.row())];
    switch (role) {
    // DisplayRole falls through to the name, so plain views show the file name.
    case Qt::DisplayRole:
    case FileNameRole:
        return e.name;
    case FilePathRole:
        return e.path;
    case IsFolderRole:
        return e.folder;
    case DetailRole:
        return e.detail;
    default:
        return {};
    }
}

QHash<int, QByteArray> cFolderListing::roleNames() const
{
    return {{FileNameRole, "fileName"}, {FilePathRole, "filePath"}, {IsFolderRole, "isFolder"}, {DetailRole, "detail"}};
}

QString cFolderListing::nameAt(int i) const
{
    return i >= 0 && i < count() ? m_entries[size_t(i)].name : QString();
}

QString cFolderListing::pathAt(int i) const
{
    return i >= 0 && i < count() ? m_entries[size_t(i)].path : QString();
}

bool cFolderListing::isFolderAt(int i) const { return i >= 0 && i < count() && m_entries[size_t(i)].folder; }

QString cFolderListing::parentFolder() const
{
    // At the filesystem root, or with no folder, the property is empty, which the chooser reads as
    // "no way up".
    if (m_folder.isEmpty() || QDir(m_folder).isRoot())
        return QString();
    // absolutePath of the folder's own QFileInfo is the folder that contains it, e.g.
    // "/home/u/presets" gives "/home/u".
    return QFileInfo(m_folder).absolutePath();
}

QString cFolderListing::resolve(const QString &name) const
{
    QString path = name.trimmed();
    if (path.isEmpty())
        return QString();
    if (path == QLatin1String("~"))
        return homeFolder();
    // "~/x" keeps its slash: the home folder plus "/x".
    if (path.startsWith(QLatin1String("~/")))
        path = homeFolder() + path.mid(1);
    // Relative names join the current folder, or home when none is set; with folder
    // "/home/u/presets", "../a.json" resolves to "/home/u/a.json".
    if (QDir::isRelativePath(path))
        path = QDir(m_folder.isEmpty() ? homeFolder() : m_folder).filePath(path);
    return QDir::cleanPath(path);
}

bool cFolderListing::isFolder(const QString &path) const { return !path.isEmpty() && QFileInfo(path).isDir(); }

bool cFolderListing::exists(const QString &path) const { return !path.isEmpty() && QFileInfo::exists(path); }

int cFolderListing::indexStartingWith(const QString &text, int from) const
{
    // Every entry is searched, folders and files alike.
    if (text.isEmpty() || m_entries.empty())
        return -1;
    const int n = count();
    for (int step = 0; step < n; ++step) {
        // The search starts at from and wraps around, and a negative from counts as 0. With 5
        // entries and from 3, rows 3, 4, 0, 1 and 2 are checked in that order.
        const int i = ((from < 0 ? 0 : from) + step) % n;
        if (m_entries[size_t(i)].name.startsWith(text, Qt::CaseInsensitive))
            return i;
    }
    return -1;
}

QVariantList cFolderListing::places() const
{
    QVariantList out;
    QStringList seen;
    auto add = [&](const QString &name, const QString &path) {
        // Places are deduplicated by cleaned path and skipped when they are not existing folders,
        // so a Documents location that equals home appears only once, as Home.
        const QString clean = QDir::cleanPath(path);
        if (path.isEmpty() || seen.contains(clean) || !QFileInfo(clean).isDir())
            return;
        seen << clean;
        out << QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("path"), clean}};
    };
    add(QStringLiteral("Home"), homeFolder());
    add(QStringLiteral("Documents"), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    add(QStringLiteral("Desktop"), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    add(QStringLiteral("Computer"), QDir::rootPath());
    return out;
}

QString cFolderListing::homeFolder() { return QDir::cleanPath(QDir::homePath()); }

QString cFolderListing::shownPath(const QString &path) { return QDir::toNativeSeparators(QDir::cleanPath(path)); }

QString cFolderListing::urlOf(const QString &path) { return QUrl::fromLocalFile(path).toString(); }
