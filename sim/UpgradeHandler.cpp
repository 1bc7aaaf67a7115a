// The module side of the firmware upgrade conversation.
#include "sim/UpgradeHandler.h"

#include <sstream>

#include "sim/ModuleModel.h"

namespace modsim {
namespace {

// Formats v as upper-case hexadecimal with no prefix and no leading zeros, so 0x10000000 gives
// "10000000" and 0xAB gives "AB"; it is used only in log notes.
std::string hex32(uint32_t v) {
    std::ostringstream s;
    s << std::hex << std::uppercase << v;
    return s.str();
}

} // namespace

// Option 10 of the upgrade entity: a whole data block as one byte block.
class UpgradeHandler::DataOption final : public UeiEntity {
public:
    // Registers the one option kDataUei with byte-block values under kCommand, so UEI get and set
    // requests for it reach getValue and setValue below.
    explicit DataOption(UpgradeHandler& owner) : UeiEntity(kCommand, 1), owner_(owner) {
        defineOption(kDataUei, ValueKind::Bytes, false, true);
    }

protected:
    // Option 10 is never readable: every get answers kErrPermission, which matches hasUei refusing
    // kOptGet.
    uint8_t getValue(ModuleModel&, uint8_t, uint8_t, std::optional<uint8_t>, UeiValue&) override {
        return kErrPermission;
    }
    // A set hands its bytes to the owning handler, and acceptBlock's code (mode, unprepared, size
    // or none) becomes the answer.
    uint8_t setValue(ModuleModel& module, uint8_t, uint8_t, std::optional<uint8_t>,
                     const UeiValue& in) override {
        return owner_.acceptBlock(module, in.bytes);
    }

private:
    UpgradeHandler& owner_;
};

// The option keeps a reference back to this handler, and the handler owns it through dataOption_,
// so the option cannot outlive it.
UpgradeHandler::UpgradeHandler() : dataOption_(std::make_unique<DataOption>(*this)) {}
UpgradeHandler::~UpgradeHandler() = default;

// A new connection discards the option's state and the partly collected block, and demands a fresh
// PREPARE. ram_, writeAddress_, flashed_ and the DATA and SUM fault counters survive, so faults
// counted from 1 keep counting across reconnects.
void UpgradeHandler::connectionReset() {
    dataOption_->connectionReset();
    piece_.clear();
    sum_ = 0;
    prepared_ = false;
}

// Uses loaderMode_ and ueiData_ as cached by the last handle() call, not the module's current
// state. A nonzero index is reported before a wrong option, and a wrong option before a get.
uint8_t UpgradeHandler::hasUei(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index != 0) return kErrIndexRange;
    if (option != kDataUei || !loaderMode_ || !ueiData_) return kErrInvalidOption;
    if (flags & kOptGet) return kErrPermission;
    return kErrNone;
}

// Free space for incoming data. In the loader the collected piece may grow to blockSize: with
// blockSize 1024 and 1000 bytes held, 24 remain, and a blockSize of 0 leaves no room, so all data
// is refused. Outside the loader ram_ may grow to kRamSize.
size_t UpgradeHandler::room(const ModuleModel& module) const {
    if (module.inLoader()) {
        const size_t block = module.config().upgrade.blockSize;
        return piece_.size() < block ? block - piece_.size() : 0;
    }
    return ram_.size() < kRamSize ? kRamSize - ram_.size() : 0;
}

// This is the byte-block path for data. It needs the loader, ueiData and a prior PREPARE, and a
// block larger than room is refused whole with nothing appended. Unlike DATA it never adds to ram_
// and is not counted by the fault counters.
uint8_t UpgradeHandler::acceptBlock(ModuleModel& module, const std::vector<uint8_t>& bytes) {
    if (!module.inLoader() || !module.config().upgrade.ueiData) return kErrMode;
    if (!prepared_) return kErrMode;
    if (bytes.size() > room(module)) return kErrSize;
    piece_.insert(piece_.end(), bytes.begin(), bytes.end());
    // sum_ is a plain 32-bit byte sum that wraps; SUM reports it later.
    for (uint8_t b : bytes)
        sum_ += b;
    module.note("upgrade data-block " + std::to_string(bytes.size()));
    return kErrNone;
}

// Every status reply has the shape kCommand, kStatus, code, followed by the extra bytes, and is
// sent from the module's address.
void UpgradeHandler::status(ModuleModel& module, std::vector<Packet>& out, uint8_t code,
                            const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> d = {kCommand, kStatus, code};
    d.insert(d.end(), extra.begin(), extra.end());
    out.push_back(Packet::make(module.address(), d.data(), d.size()));
}

void UpgradeHandler::handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) {
    const UpgradeConfig& cfg = module.config().upgrade;
    // These are cached for hasUei, which gets no module argument.
    loaderMode_ = module.inLoader();
    ueiData_ = cfg.ueiData;
    // Any packet of three or more bytes with the get or set bit in byte 1 goes to the option, even
    // if that byte would also match a plain command below.
    if (in.size >= 3 && (in.data[1] & (kOptGet | kOptSet))) {
        // The UEI form: option 10 byte blocks (the loader only).
        dataOption_->handle(in, module, out);
        return;
    }
    const uint8_t a = module.address();
    const uint8_t* d = in.data.data();
    auto refuse = [&](const char* why) {
        module.note(std::string("reject upgrade-") + why + " " + in.text());
    };
    // refuse only logs, so the host gets no answer; returning its void result ends handle.
    if (in.size < 2) return refuse("short");
    const bool loader = module.inLoader();
    switch (d[1]) {
    case kInit: {
        // INIT resets the whole transfer, including the RAM gathered for the loader.
        if (in.size != 2) return refuse("length");
        ram_.clear();
        piece_.clear();
        sum_ = 0;
        prepared_ = false;
        const uint32_t b = cfg.loadBase;
        const uint8_t r[6] = {kCommand,         kInit,           uint8_t(b >> 24),
                              uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
        module.note("upgrade init");
        // The reply carries loadBase big-endian, and initReplySize truncates it: 4 sends only
        // kCommand, kInit and the top two address bytes. Values above 6 are capped at 6.
        out.push_back(Packet::make(a, r, std::min<size_t>(cfg.initReplySize, sizeof r)));
        return;
    }
    case kPrepare: {
        if (in.size != 7) return refuse("length");
        // Bytes 3–6 form a big-endian address; byte 2 is only logged.
        const uint32_t address =
            uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
        const SimFlash& f = module.flash();
        // Subtracting first keeps the upper check from overflowing. With base 0 and size 4 MiB,
        // 0x003FFFFF is accepted and 0x00400000 is rejected.
        const bool inFlash = address >= f.base() && address - f.base() < f.size();
        module.note("upgrade prepare " + hex32(address) + " flags " + std::to_string(d[2]) +
                    (loader && !inFlash ? " outside-flash" : ""));
        // Only the loader checks the range; the application accepts and records any address.
        if (loader && !inFlash) return status(module, out, kErrRange);
        prepared_ = true;
        writeAddress_ = address;
        piece_.clear();
        sum_ = 0;
        const uint16_t bs = cfg.blockSize;
        // The status carries blockSize big-endian, the amount the host collects before SUM and
        // WRITE.
        return status(module, out, kErrNone, {uint8_t(bs >> 8), uint8_t(bs)});
    }
    case kData: {
        if (in.size < 3) return refuse("length");
        // n is the payload after the two header bytes.
        const size_t n = in.size - 2u;
        // dataChunks_ counts every DATA since construction, refused ones included, so shortData
        // and dropAtData count from the handler's first DATA.
        ++dataChunks_;
        // The drop happens before anything is stored or answered.
        if (cfg.dropAtData && dataChunks_ == cfg.dropAtData) {
            module.requestDrop();
            return;
        }
        // The reply count is cut to 8 bits, so a 256-byte payload would report 0.
        uint8_t count = static_cast<uint8_t>(n);
        if (dataChunks_ <= cfg.shortData) {
            // This fault reports six bytes fewer than received (n 100 gives 94, n 4 gives 0) and
            // stores nothing.
            count = static_cast<uint8_t>(n > 6 ? n - 6 : 0);
            module.note("fault short-data " + std::to_string(count) + " of " + std::to_string(n));
        } else if (!prepared_ && loader) {
            module.note("upgrade data-unprepared");
            count = 0;
        } else if (n > room(module)) {
            module.note("upgrade data-full");
            count = 0;
        } else {
            piece_.insert(piece_.end(), d + 2, d + in.size);
            // Outside the loader the bytes also go to ram_, and LOAD requires ram_ to be
            // non-empty.
            if (!loader) ram_.insert(ram_.end(), d + 2, d + in.size);
            for (size_t i = 2; i < in.size; ++i)
                sum_ += d[i];
        }
        out.push_back(Packet::make(a, {kCommand, kData, count}));
        return;
    }
    case kSum: {
        if (in.size != 2) return refuse("length");
        // sum_ covers the bytes collected since the last PREPARE, WRITE or refused WRITE.
        uint32_t s = sum_;
        // sums_ counts SUM requests since construction. The first badSum of them flip bit 16, so
        // 0x00001234 is sent as 0x00011234.
        if (++sums_ <= cfg.badSum) {
            s ^= 0x00010000;
            module.note("fault bad-sum");
        }
        module.note("upgrade sum " + std::to_string(piece_.size()) + " " + hex32(s));
        return status(module, out, kErrNone,
                      {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
    }
    case kWrite: {
        if (in.size != 4) return refuse("length");
        // The count comes big-endian from bytes 2–3 and must equal the bytes collected.
        const size_t count = size_t(d[2]) << 8 | d[3];
        if (!loader) {
            module.note("upgrade write-refused not-in-loader");
            return status(module, out, kErrMode);
        }
        // A mismatch discards the piece, so the host must resend the whole block; prepared_ stays
        // set.
        if (!prepared_ || count != piece_.size()) {
            module.note("upgrade write-refused count " + std::to_string(count) + " have " +
                        std::to_string(piece_.size()));
            piece_.clear();
            sum_ = 0;
            return status(module, out, kErrSize);
        }
        // A false result from write is reported as out of range, and the piece is dropped.
        if (!module.flash().write(writeAddress_, piece_.data(), piece_.size())) {
            module.note("upgrade write-refused outside-flash " + hex32(writeAddress_));
            piece_.clear();
            sum_ = 0;
            return status(module, out, kErrRange);
        }
        module.note("upgrade write " + hex32(writeAddress_) + " " + std::to_string(count));
        // Advancing the address lets consecutive blocks land back to back without a new PREPARE.
        writeAddress_ += static_cast<uint32_t>(count);
        piece_.clear();
        sum_ = 0;
        // flashed_ lets a later REBOOT install the new firmware identity.
        flashed_ = true;
        return status(module, out, kErrNone);
    }
    case kLoad: {
        if (in.size != 2) return refuse("length");
        // Inside the loader, LOAD is only acknowledged and nothing restarts.
        if (loader) { // already running the loader
            out.push_back(Packet::make(a, {kCommand, kLoad}));
            return;
        }
        if (ram_.empty()) return refuse("load-without-loader");
        module.note("upgrade load " + std::to_string(ram_.size()));
        // With noLoadReply the module still switches to the loader, but the host sees no answer.
        if (!cfg.noLoadReply)
            out.push_back(Packet::make(a, {kCommand, kLoad}));
        else
            module.note("fault no-load-reply");
        ram_.clear();
        flashed_ = false;
        module.setInLoader(true);
        loaderMode_ = true;
        // The silence applies to the next connection, the one after the restart.
        if (cfg.loaderStartMs)
            module.quietOnNextConnection(cfg.loaderStartMs);
        // The second argument is false only when neverReturn is AfterLoad.
        module.requestRestart("load", cfg.neverReturn != NeverReturn::AfterLoad);
        return;
    }
    case kReboot: {
        if (in.size != 2) return refuse("length");
        // Only a REBOOT from the loader after at least one successful WRITE changes identity. A
        // zero newBuild or newVersion keeps the current value.
        if (loader && flashed_) {
            const ModuleConfig& c = module.config();
            module.setFirmwareIdentity(cfg.newBuild ? cfg.newBuild : c.build,
                                       cfg.newVersion ? cfg.newVersion : c.version);
            module.note("upgrade new-firmware build " + std::to_string(module.config().build));
            if (!cfg.flashDump.empty()) {
                // A failed dump is logged and does not stop the reboot.
                try {
                    module.flash().dump(cfg.flashDump);
                    module.note("flash-dump " + cfg.flashDump);
                } catch (const std::exception& e) {
                    module.note(std::string("flash-dump-failed ") + e.what());
                }
            }
        }
        // Every REBOOT, whether flashed or not, leaves the loader and restarts. The second
        // argument is false only for AfterReboot.
        flashed_ = false;
        module.setInLoader(false);
        loaderMode_ = false;
        module.requestRestart("reboot", cfg.neverReturn != NeverReturn::AfterReboot);
        return;
    }
    default:
        // Unknown commands are logged and get no answer.
        module.note("unhandled " + in.text());
    }
}

} // namespace modsim
