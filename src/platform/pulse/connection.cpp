/*
 * Opens the connection to the sound server and drives it from the calling thread. open builds the
 * context on the connection's own main loop and turns that loop until the context is ready. Every
 * later request works the same way: it is started under the connection's lock and completed by
 * turning the loop until its callback has run. findDefaultSource chains up to three such requests
 * (server info, the default sink's monitor for render, then the source's format), each callback
 * filling a struct on the caller's stack.
 */
#include "platform/pulse/connection.h"

#include "platform/pulse/default_device_events.h"

namespace dualcap::pulse {

HRESULT Connection::open(std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> opened(new Connection());
    opened->defaultDeviceEvents_ = std::make_unique<DefaultDeviceEvents>(*opened);
    if (!opened->loop_.valid()) {
        return E_OUTOFMEMORY;
    }
    opened->context_ = pa_context_new(opened->loop_.api(), "dualcap");
    if (opened->context_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Declared after opened, so it is let go before a failed open destroys the connection, whose
    // destructor disconnects and unrefs the context.
    Lock lock(*opened);
    if (pa_context_connect(opened->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(opened->context_);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        // A state that is neither ready nor still on its way ends the open; each wait() dispatches
        // the state changes libpulse reports.
        if (!PA_CONTEXT_IS_GOOD(state)) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        opened->wait();
    }
    connection = std::move(opened);
    return S_OK;
}

Connection::~Connection() {
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
}

int Connection::turnLocked(DWORD milliseconds, int writable) const {
    // A round of an hour or more is as good as one with no limit.
    constexpr DWORD kLongest = 3'600'000;
    // INFINITE and anything of an hour or more become -1, poll's wait for ever, which also keeps
    // DWORD values above INT_MAX from turning negative in the cast; 2000 stays 2000.
    const int timeout = milliseconds >= kLongest ? -1 : static_cast<int>(milliseconds);
    return loop_.turn(timeout, writable);
}

void Connection::turn(DWORD milliseconds, int writable) {
    Lock lock(*this);
    turnLocked(milliseconds, writable);
    if (writable >= 0) {
        // A thread that waits to write has been away from the connection, blocked on the
        // output or on the other source's write: all that came meanwhile is taken in now, at
        // once, not a fragment a round at the reader's pace, which would stamp a backlog
        // as late as the reader makes it and look like time lost.
        while (turnLocked(0) > 0) {
        }
    }
}

void Connection::pump() const {
    Lock lock(*this);
    // Zero-timeout rounds until one dispatches nothing; a round that runs deferred work counts
    // too, so this ends only once no deferred event stays enabled.
    while (turnLocked(0) > 0) {
    }
}

void Connection::interrupt() {
    // Takes no lock: it only writes the loop's wake descriptor, so it can end a round whose thread
    // holds the lock.
    loop_.interrupt();
}

bool Connection::connected() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Connection::complete(pa_operation* operation) const {
    if (operation == nullptr) {
        return false;
    }
    // The callback runs inside wait(), so what it filled in is final once the state leaves
    // running; true says only that the operation started.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        wait();
    }
    pa_operation_unref(operation);
    return true;
}

namespace {

struct DefaultNames {
    bool answered = false;
    std::string sink;
    std::string source;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto& names = *static_cast<DefaultNames*>(userdata);
    // Null info means the query failed: answered stays false and the caller reports no server.
    if (info != nullptr) {
        names.answered = true;
        names.sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        names.source = info->default_source_name != nullptr ? info->default_source_name : "";
    }
}

struct SinkMonitor {
    std::string name;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
    auto& monitor = *static_cast<SinkMonitor*>(userdata);
    // Called once per entry with endOfList 0, then once more to end the list; only the entry is
    // used.
    if (endOfList == 0 && info != nullptr && info->monitor_source_name != nullptr) {
        monitor.name = info->monitor_source_name;
    }
}

struct SourceLookup {
    SourceDescription* source;
    bool found = false;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto& lookup = *static_cast<SourceLookup*>(userdata);
    if (endOfList == 0 && info != nullptr) {
        lookup.source->spec = info->sample_spec;
        lookup.source->channels = info->channel_map;
        lookup.found = true;
    }
}

} // namespace

HRESULT findDefaultSource(const Connection& connection, EDataFlow flow, SourceDescription& source) {
    if (flow != eRender && flow != eCapture) {
        return E_INVALIDARG;
    }
    pa_context* context = connection.context();
    Connection::Lock lock(connection);
    DefaultNames names;
    if (!connection.complete(pa_context_get_server_info(context, onServerInfo, &names)) ||
        !names.answered) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    std::string name = names.source;
    if (flow == eRender) {
        SinkMonitor monitor;
        // No default sink leaves the monitor name empty, which skips the source query and ends in
        // E_NOTFOUND.
        if (!names.sink.empty()) {
            connection.complete(pa_context_get_sink_info_by_name(context, names.sink.c_str(),
                                                                 onSinkInfo, &monitor));
        }
        name = monitor.name;
        source.sink = names.sink;
    }
    SourceLookup lookup{&source};
    if (!name.empty()) {
        source.name = name;
        connection.complete(
            pa_context_get_source_info_by_name(context, name.c_str(), onSourceInfo, &lookup));
    }
    // Checked after the queries, so that a server gone meanwhile, which cancels them, is not
    // reported as a missing device.
    if (!connection.connected()) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    return lookup.found ? S_OK : E_NOTFOUND;
}

} // namespace dualcap::pulse
