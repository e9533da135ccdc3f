/*
 * Builds engine-style device reports for tests. add appends a zeroed DeviceReport to a deque and
 * points the previous record's next at it. addChannel fills the record's next channel slot. text
 * copies a string into a second deque, and the records point into that deque. A deque keeps
 * element addresses stable on emplace_back, so every next and name pointer stays valid while the
 * builder lives; first hands the head of the chain to deviceListCallback.
 */
#pragma once

// Builds the engine's device-list report (a linked list of DeviceReport with
// engine-owned texts) the way the engine hands it to deviceListCallback.

#include <QCoreApplication>
#include <QEvent>

#include <cstring>
#include <deque>
#include <string>

#include "engine/updatelib.h"

struct TestChannel {
    std::string name;
    uint32_t type = 0;
    uint16_t gain = 0x8000;
    bool pad = false;
    bool phantom = false;
    // When set, addChannel stores a null name pointer and ignores name.
    bool nullName = false;
};

class ReportBuilder
{
public:
    static constexpr uint8_t kAster[8] = {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0};
    static constexpr uint8_t kBirch[8] = {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0};
    static constexpr uint8_t kCedar[8] = {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0};

    DeviceReport &add(const std::string &name, const uint8_t (&modelId)[8] = kAster,
                      int32_t supported = 1)
    {
        DeviceReport &r = m_reports.emplace_back();
        // Zeroing first leaves next null and channel_count and preamps_complete at 0 until a
        // caller sets them.
        std::memset(&r, 0, sizeof r);
        r.name = text(name);
        std::memcpy(r.model_id, modelId, sizeof r.model_id);
        r.supported = supported;
        if (m_reports.size() > 1)
            m_reports[m_reports.size() - 2].next = &r;
        return r;
    }

    void addChannel(DeviceReport &r, const TestChannel &c)
    {
        ChannelReport &ch = r.channels[r.channel_count++];
        ch.type = c.type;
        ch.name = c.nullName ? nullptr : text(c.name);
        ch.gain = c.gain;
        ch.pad = c.pad ? 1 : 0;
        ch.phantom = c.phantom ? 1 : 0;
    }

    const DeviceReport *first() const { return m_reports.empty() ? nullptr : &m_reports.front(); }

    char *text(const std::string &s)
    {
        std::string &stored = m_texts.emplace_back(s);
        return stored.data();
    }

private:
    std::deque<DeviceReport> m_reports;
    std::deque<std::string> m_texts;
};

// Runs the queued report calls and the deferred deletions they caused.
inline void runQueuedReports()
{
    QCoreApplication::sendPostedEvents();
    // Posted events are delivered first. DeferredDelete events need their own call, so objects
    // whose deletion those events caused are gone on return.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
