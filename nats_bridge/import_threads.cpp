// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/import_threads.h"

#include <new>

#include "bus/last_error.h"
#include "gateway/gateway_log.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace qiro::nats {
namespace {

// Offers every imported sid on `instance`. False, logged, when one cannot be offered.
bool offerImports(BusInstance& instance, ImportContext& context) {
    // A ddeInstance of 0 means the attach failed, and the thread's last error says why.
    if (instance.ddeInstance == 0) {
        logLine(LogPriority::Error, "cannot attach to the local bus: %s", lastErrorMessage());
        return false;
    }
    for (const SidRange& range : context.settings.imports)
        for (uint64_t sid = range.first; sid <= range.last; ++sid) {
            // If allocation fails or the bus refuses the service, it is deleted (deleting null
            // does nothing) and offering stops at that sid.
            auto* service = new (std::nothrow) ImportedService(uint32_t(sid), context);
            if (service == nullptr || !instance.addService(service, nullptr)) {
                logLine(LogPriority::Error, "cannot offer sid %u on the local bus: %s",
                        uint32_t(sid), service != nullptr ? lastErrorMessage() : "out of memory");
                delete service;
                return false;
            }
        }
    return true;
}

}  // namespace

ImportThreads::ImportThreads(natsConnection* connection, ReplyInbox& inbox,
                             const BridgeSettings& settings, int64_t requestCeiling)
    : connection_(connection),
      inbox_(inbox),
      settings_(settings),
      requestCeiling_(requestCeiling) {}

ImportThreads::~ImportThreads() {
    stop();
}

// The remainder goes one each to the lowest indexes. For example, 10 over 4 threads gives 3, 3, 2,
// 2, which adds back up to 10.
uint32_t ImportThreads::shareOf(uint32_t index, uint32_t threads) const {
    return settings_.maxForwarded / threads + (index < settings_.maxForwarded % threads ? 1 : 0);
}

bool ImportThreads::start(BusInstance& callingThreadInstance) {
    if (settings_.imports.empty())
        return true;
    const uint32_t threads = settings_.importThreads;
    // Every context exists before any thread starts, and each is held by pointer so its services'
    // references stay valid.
    contexts_.reserve(threads);
    for (uint32_t index = 0; index < threads; ++index)
        contexts_.push_back(std::make_unique<ImportContext>(
            connection_, inbox_, settings_, requestCeiling_, shareOf(index, threads)));
    // Context 0 belongs to the calling thread, whose id the inbox uses to wake it.
    contexts_[0]->busThread = GetCurrentThreadId();
    if (!offerImports(callingThreadInstance, *contexts_[0]))
        return false;
    threads_.reserve(threads - 1);
    for (uint32_t index = 1; index < threads; ++index) {
        std::promise<bool> offered;
        std::future<bool> outcome = offered.get_future();
        // The promise is local and passed by reference, so get() must return before the next loop
        // turn. serve() does not touch it after setting it.
        threads_.emplace_back(&ImportThreads::serve, this, std::ref(*contexts_[index]),
                              std::ref(offered));
        if (!outcome.get())
            return false;
    }
    return true;
}

void ImportThreads::serve(ImportContext& context, std::promise<bool>& offered) {
    // busThread is set on the thread itself before any sid is offered, because a call can arrive
    // once one is.
    context.busThread = GetCurrentThreadId();
    std::unique_ptr<BusInstance> instance(createInstance());
    if (instance == nullptr) {
        logLine(LogPriority::Error, "cannot attach to the local bus: out of memory");
        offered.set_value(false);
        return;
    }
    if (!offerImports(*instance, context)) {
        offered.set_value(false);
        return;
    }
    offered.set_value(true);
    // This runs the thread's message loop until WM_QUIT, then withdraws the services before the
    // instance goes.
    instance->run();
    instance->unregisterAll();
}

void ImportThreads::stop() {
    // A thread that could not offer the sids has ended already; posting to it does nothing.
    for (size_t index = 1; index < contexts_.size(); ++index)
        if (index <= threads_.size())
            PostThreadMessageA(contexts_[index]->busThread, WM_QUIT, 0, 0);
    for (std::thread& thread : threads_)
        thread.join();
    // Clearing makes a second stop(), such as the destructor's after an explicit one, do nothing.
    threads_.clear();
}

}  // namespace qiro::nats
