// Link-level behaviour of a simulated module and dispatch to its handlers.
#include "sim/ModuleModel.h"

#include <set>
#include <stdexcept>

#include "sim/EchoCommand.h"
#include "sim/FactoryData.h"
#include "sim/I2CEntity.h"
#include "sim/ModuleQuery.h"
#include "sim/SlotStore.h"
#include "sim/StreamEntity.h"
#include "sim/SystemEntity.h"
#include "sim/Uei.h"
#include "sim/UpgradeHandler.h"

namespace modsim {

// The address is checked before any other setup. Routing starts at routeDefault, the same value
// connectionReset restores on every new connection.
ModuleModel::ModuleModel(ModuleConfig config, EventLog& log)
    : config_(std::move(config)), log_(log) {
    if (config_.address == 0 || (config_.address & 1))
        throw std::invalid_argument("module address must be even and non-zero");
    flash_.configure(config_.upgrade.flashBase, config_.upgrade.flashSize);
    routing_ = config_.routeDefault;
}

// Returns nullptr for a command with no handler registered.
CommandHandler* ModuleModel::handler(uint8_t command) const {
    auto it = handlers_.find(command);
    return it == handlers_.end() ? nullptr : it->second.get();
}

// The new module's address may not equal the router's own or that of a present module behind it.
// Because behindAt skips gone modules, the address of one that never came back can be reused. The
// attached module then reports this module's address as its router address.
void ModuleModel::attach(std::unique_ptr<ModuleModel> behind) {
    const uint8_t a = behind->address();
    if (a == config_.address || behindAt(a))
        throw std::invalid_argument("two modules at address " + std::to_string(a) +
                                    " on one module network");
    behind->setRouterAddress(config_.address);
    behind_.push_back(std::move(behind));
}

// Modules marked gone are skipped, so packets for them are logged as foreign in receive.
ModuleModel* ModuleModel::behindAt(uint8_t address) const {
    for (auto& m : behind_)
        if (m->address() == address && !m->gone_) return m.get();
    return nullptr;
}

void ModuleModel::setRouting(bool on) {
    routing_ = on;
    log_.add(std::string("route-to-me ") + (on ? "on" : "off"));
}

// The request waits in restart_ until takeRestart; a second request before then replaces the
// first. started_ is reset here, so uptime and stream timestamps count from the restart request.
void ModuleModel::requestRestart(const std::string& reason, bool comesBack) {
    Restart r;
    r.delayMs = config_.upgrade.restartMs;
    r.comesBack = comesBack;
    r.reason = reason;
    restart_ = r;
    started_ = std::chrono::steady_clock::now();
    log_.add("restart " + reason + " " + std::to_string(config_.address) +
             (comesBack ? "" : " never-returns"));
}

// delayMs stays 0 and comesBack stays true, so the link comes back at once. started_ is left
// alone, so uptime keeps counting.
void ModuleModel::requestDrop() {
    Restart r;
    r.reason = "drop";
    restart_ = r;
    log_.add("link-drop " + std::to_string(config_.address));
}

// Hands the request over at most once: a second call returns nullopt until a new request.
std::optional<Restart> ModuleModel::takeRestart() {
    auto r = restart_;
    restart_.reset();
    return r;
}

// Replies built from config() from now on report the new build and version.
void ModuleModel::setFirmwareIdentity(uint32_t build, uint32_t version) {
    config_.build = build;
    config_.version = version;
}

// Whole seconds since the construction or the last restart request, truncated.
uint32_t ModuleModel::uptimeSeconds() const {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - started_)
                                     .count());
}

uint64_t ModuleModel::streamTimestamp() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - started_)
                                     .count());
}

// Nothing is sent, and false returned, when no stream handler is registered, when the value is
// Void or Bytes, or when the option does not stream.
bool ModuleModel::pushSample(uint8_t command, uint8_t option, uint8_t index, const UeiValue& value,
                             std::optional<uint8_t> subindex, std::vector<Packet>& out) {
    auto* streams = dynamic_cast<StreamEntity*>(handler(StreamEntity::kCommand));
    if (!streams || value.kind == ValueKind::Void || value.kind == ValueKind::Bytes ||
        !streams->streams(command, option, index))
        return false;
    out.push_back(streamSample(config_.address, command, option, index, value.kind, value.number, subindex,
                               streamTimestamp()));
    return true;
}

// Whether a sample went out is ignored here; a value that does not stream just changes silently.
void ModuleModel::valueChanged(uint8_t command, uint8_t option, uint8_t index,
                               std::optional<uint8_t> subindex, const UeiValue& value,
                               std::vector<Packet>& out) {
    pushSample(command, option, index, value, subindex, out);
}

// Each key packs command << 16 | option << 8 | index, so key 0x140203 is command 0x14, option 2,
// index 3. kAnyOption stands for every option the entity can stream. The sent set stops a value
// covered by both a wildcard and an exact key from going out twice. Options for which currentValue
// gives nothing are skipped, and these samples carry no subindex.
void ModuleModel::streamTick(std::vector<Packet>& out) {
    auto* streams = dynamic_cast<StreamEntity*>(handler(StreamEntity::kCommand));
    if (!streams) return;
    std::set<uint32_t> sent; // a value streamed by two keys goes out once
    for (uint32_t key : streams->keys()) {
        const uint8_t command = (key >> 16) & 0xFF, option = (key >> 8) & 0xFF, index = key & 0xFF;
        auto* entity = dynamic_cast<UeiEntity*>(handler(command));
        if (!entity) continue;
        const std::vector<uint8_t> options = option == StreamEntity::kAnyOption
                                                 ? entity->streamableOptions()
                                                 : std::vector<uint8_t>{option};
        for (uint8_t o : options) {
            if (!sent.insert(uint32_t(command) << 16 | uint32_t(o) << 8 | index).second) continue;
            if (auto v = entity->currentValue(*this, o, index))
                out.push_back(streamSample(config_.address, command, o, index, v->kind, v->number,
                                           std::nullopt, streamTimestamp()));
        }
    }
}

// Handlers are keyed by their command, so adding a second handler for the same command replaces
// the first.
void ModuleModel::addHandler(std::unique_ptr<CommandHandler> handler) {
    const uint8_t c = handler->command();
    handlers_[c] = std::move(handler);
}

// A quiet period set by quietOnNextConnection starts here and is used once. Clearing hbPending_
// makes an answer to a heartbeat from the old connection count as unsolicited. Routing goes back
// to its default, and every handler drops its partial conversation.
void ModuleModel::connectionReset() {
    if (pendingQuietMs_) {
        quietUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(pendingQuietMs_);
        log_.add("fault quiet " + std::to_string(pendingQuietMs_));
        pendingQuietMs_ = 0;
    }
    hbPending_.reset();
    routing_ = config_.routeDefault;
    for (auto& [c, h] : handlers_)
        h->connectionReset();
}

// The answer is expected to carry code + 2: a code 1 heartbeat expects 3.
Packet ModuleModel::heartbeat(uint8_t code) {
    hbPending_ = code;
    ++hbSent_;
    return Packet::make(config_.address, {0, code});
}

// Checks run in a fixed order: address query, route control, packets for other addresses (passed
// behind when routing), empty packets, heartbeat answers, registered handlers, and finally an
// invalid-entity error for unknown entity commands.
void ModuleModel::receive(const Packet& in, std::vector<Packet>& out) {
    if (in.address == kQueryAddress) {
        out.push_back(Packet::make(config_.address, {}));
        return;
    }
    if (in.address == kRouteAddress) {
        // Any value other than 1 turns routing off.
        route_ = in.data[0] == 1;
        log_.add(std::string("route ") + (*route_ ? "on" : "off"));
        return;
    }
    if (in.address != config_.address) {
        ModuleModel* m = routing_ ? behindAt(in.address) : nullptr;
        if (!m) {
            log_.add("foreign " + in.text());
            return;
        }
        m->receive(in, out);
        // A restart of a module behind the router is dealt with here, so the transport never sees
        // it and the router's link stays up.
        if (auto r = m->takeRestart()) {
            // Behind the router the module restarts in place; the link stays.
            m->connectionReset();
            if (!r->comesBack) m->gone_ = true;
        }
        return;
    }
    if (in.size == 0) {
        log_.add("unhandled " + in.text());
        return;
    }
    // Command 0 is taken as a heartbeat answer and never reaches a handler.
    if (in.data[0] == 0) { // heartbeat answer from the host
        if (in.size != 2) {
            log_.add("reject hb-answer-length " + in.text());
            return;
        }
        const uint8_t code = in.data[1];
        hbAnswers_.push_back(code);
        if (!hbPending_) {
            log_.add("hb-answer " + std::to_string(code) + " unsolicited");
        } else if (code != *hbPending_ + 2) {
            log_.add("hb-answer " + std::to_string(code) + " unexpected (expected " +
                     std::to_string(*hbPending_ + 2) + ")");
            hbPending_.reset();
        } else {
            log_.add("hb-answer " + std::to_string(code) + " ok");
            hbPending_.reset();
        }
        return;
    }
    auto it = handlers_.find(in.data[0]);
    if (it != handlers_.end()) {
        it->second->handle(in, *this, out);
        return;
    }
    // data[1] and data[2] are read, hence the minimum size of 3. The reply keeps the option's low
    // six bits and sets both top bits when the request had kOptSet.
    if (!isNonUeiCommand(in.data[0]) && in.size >= 3) {
        const uint8_t opt = in.data[1];
        const uint8_t replyOpt = (opt & kOptSet) ? static_cast<uint8_t>((opt & 0x3F) | 0xC0)
                                                 : static_cast<uint8_t>(opt & 0x3F);
        log_.add("uei-error " + std::to_string(in.data[0]) + " " + std::to_string(opt & 0x3F) +
                 " " + std::to_string(in.data[2] & 0x1F) + " " + std::to_string(kErrInvalidEntity));
        out.push_back(
            ueiError(config_.address, in.data[0], replyOpt, in.data[2], kErrInvalidEntity));
        return;
    }
    log_.add("unhandled " + in.text());
}

// Registers eight handlers, each under its own command() key.
std::unique_ptr<ModuleModel> makeStandardModule(const ModuleConfig& config, EventLog& log) {
    auto m = std::make_unique<ModuleModel>(config, log);
    m->addHandler(std::make_unique<SystemEntity>());
    m->addHandler(std::make_unique<ModuleQuery>());
    m->addHandler(std::make_unique<EchoCommand>());
    m->addHandler(std::make_unique<I2CEntity>());
    m->addHandler(std::make_unique<UpgradeHandler>());
    m->addHandler(std::make_unique<SlotStore>());
    m->addHandler(std::make_unique<FactoryData>());
    m->addHandler(std::make_unique<StreamEntity>());
    return m;
}

} // namespace modsim
