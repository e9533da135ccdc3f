#pragma once

#include <QQuickItem>

// A transparent item that keeps double-clicks away from the items inside it
// and reports them as doubleClicked() instead; every other mouse event passes.
class cDoubleClickThief : public QQuickItem
{
    Q_OBJECT

public:
    explicit cDoubleClickThief(QQuickItem *parent = nullptr);

signals:
    void doubleClicked();

protected:
    bool childMouseEventFilter(QQuickItem *item, QEvent *event) override;
};
