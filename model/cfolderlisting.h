#pragma once

#include <QAbstractListModel>
#include <QStringList>

// One folder's entries for the window's file chooser: folders first, then the
// files that match the name filters, each group by name without regard to
// case. Hidden entries are left out. Paths are plain local paths with "/".
class cFolderListing : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY folderChanged)
    Q_PROPERTY(QStringList nameFilters READ nameFilters WRITE setNameFilters NOTIFY nameFiltersChanged)
    Q_PROPERTY(bool showFiles READ showFiles WRITE setShowFiles NOTIFY showFilesChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The folder above, or "" at the top.
    Q_PROPERTY(QString parentFolder READ parentFolder NOTIFY folderChanged)
    // Why the folder could not be read ("" when it could).
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    enum Roles { FileNameRole = Qt::UserRole + 1, FilePathRole, IsFolderRole, DetailRole };

    explicit cFolderListing(QObject *parent = nullptr);

    QString folder() const { return m_folder; }
    void setFolder(const QString &folder);
    QStringList nameFilters() const { return m_nameFilters; }
    void setNameFilters(const QStringList &filters);
    bool showFiles() const { return m_showFiles; }
    void setShowFiles(bool show);
    int count() const { return int(m_entries.size()); }
    QString error() const { return m_error; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Row i's name, path and kind ("" and false outside the rows).
    Q_INVOKABLE QString nameAt(int i) const;
    Q_INVOKABLE QString pathAt(int i) const;
    Q_INVOKABLE bool isFolderAt(int i) const;
    // Reads the folder again (after a save, or a change made elsewhere).
    Q_INVOKABLE void refresh();
    QString parentFolder() const;
    // A typed name (or path) against the current folder, made absolute and
    // clean; "~" stands for the home folder.
    Q_INVOKABLE QString resolve(const QString &name) const;
    Q_INVOKABLE bool isFolder(const QString &path) const;
    Q_INVOKABLE bool exists(const QString &path) const;
    // The first folder whose name starts with text, case ignored; -1 none.
    Q_INVOKABLE int indexStartingWith(const QString &text, int from) const;
    // Where a chooser starts and the shortcuts it offers: [{name, path}].
    Q_INVOKABLE QVariantList places() const;
    Q_INVOKABLE static QString homeFolder();
    // A path as the user reads it, with the platform's separators.
    Q_INVOKABLE static QString shownPath(const QString &path);
    // A file: URL of a path, for callers that take URLs.
    Q_INVOKABLE static QString urlOf(const QString &path);

signals:
    void folderChanged();
    void nameFiltersChanged();
    void showFilesChanged();
    void countChanged();
    void errorChanged();

private:
    struct Entry {
        QString name;
        QString path;
        bool folder = false;
        QString detail;
    };

    void reload();

    QString m_folder;
    QStringList m_nameFilters;
    bool m_showFiles = true;
    QString m_error;
    std::vector<Entry> m_entries;
};
