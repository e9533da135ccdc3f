/*
 * Swallows double-clicks aimed at child items and emits doubleClicked() for them; other events
 * reach the children.
 */
#include "model/cdoubleclickthief.h"

#include <QEvent>

cDoubleClickThief::cDoubleClickThief(QQuickItem *parent) : QQuickItem(parent)
{
    // Without this flag childMouseEventFilter is never called.
    setFiltersChildMouseEvents(true);
}

bool cDoubleClickThief::childMouseEventFilter(QQuickItem *item, QEvent *event)
{
    Q_UNUSED(item);
    if (event->type() == QEvent::MouseButtonDblClick) {
        emit doubleClicked();
        return true;
    }
    return false;
}
