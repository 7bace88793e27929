/*
 * Builds one board from its options and wires its units together. The bridge is built with ids
 * taken from the options, and the register file, DEBI, GPIO and field clock are all built on that
 * bridge. The constructor connects the units through callbacks. Field listeners on the clock drive
 * the JPEG path, the effect units, the time-code chip and capture DMA each field. The JPEG path
 * reads stored, loopback and rendered fields through the effect units, and BRS lines go to the
 * effects. PCI accesses are forwarded to the bridge. Reset uses the host recorded by Attach, which
 * is null until Attach runs.
 */
#include "board.h"

#include <string>

namespace sim {

namespace {

// The bridge_ member initialiser calls this, so the bridge is built with these four identity
// values.
BridgeIds IdsOf(const BoardOptions& o)
{
    BridgeIds ids;
    ids.subsystemVendor = o.subsystemVendor;
    ids.subsystemId = o.subsystemId;
    ids.revision = o.revision;
    ids.latencyTimer = o.latencyTimer;
    return ids;
}

}  // namespace

// Members are initialised in their declaration order in the class, not in the order of this list.
// bridge_, regs_ and sdram_ are declared before debi_, gpio_ and clock_, and options_ comes first.
// So every reference handed over here names a member that is already built.
Board::Board(BoardOptions options)
    : options_(options), bridge_(IdsOf(options)), regs_(bridge_), debi_(bridge_, regs_, sdram_), gpio_(bridge_),
      clock_(bridge_, options.standard)
{
    bridge_.SetIdentity(this);
    ConnectBoardUnits();
    ConnectDrives();
    // Within this listener the effects are told about the decoded value from codec 0 before
    // jpeg_.OnField runs for the new field. This only happens when Decodes reports one.
    clock_.AddFieldListener([this](uint64_t field, int parity) {
        int decoded = 0;
        if (jpeg_.Decodes(0, &decoded)) effects_.BeforePlayedChanges(decoded);
        jpeg_.OnField(field, parity);
    });
    // The effect units get output 0's field of this parity, whether output 0 has shown any field
    // yet, and whether the input feed holds this field.
    clock_.AddFieldListener([this](uint64_t field, int parity) {
        effects_.OnField(field, parity, videoOut_.Field(0, parity), videoOut_.FieldsShown(0) > 0,
                         videoFeed_.HoldField(field));
    });
    // Store reads for the JPEG path come from the effects' store 1.
    jpeg_.SetStoreReader(
        [this](int buffer, uint32_t row, VideoField& out) { effects_.ReadStoreField(1, buffer, row, out); });
    jpeg_.SetLoopbackLocation([this](int parity) { return effects_.LoopbackRow(parity); });
    jpeg_.SetRenderSource([this](int parity, VideoField& out) { return effects_.RenderField(parity, out); });
    brs_.SetSink([this](const uint8_t* data, uint32_t bytes, uint32_t line) { effects_.OnBrsLine(data, bytes, line); });
    clock_.AddFieldListener([this](uint64_t field, int parity) { timecode_.OnField(field, parity); });
    clock_.AddFieldListener([this](uint64_t field, int parity) { capture_.OnField(field, parity); });
    // Every output field passes through the time-code chip, which keys its burn-in into the field.
    videoOut_.SetKeyer([this](int parity, VideoField& field) { timecode_.KeyBurnIn(parity, field); });
}

// The EEPROM is first given a built-in image: either the erased one, or the factory image made
// from the options' contents. A file, if one is named, is applied after that. If UseFile fails,
// its message is added to unreadable_. If it succeeds but still reports a problem, the message is
// kept as a note instead.
void Board::ConnectBoardUnits()
{
    EepromContents contents = options_.eeprom;
    // The board revision in the options overrides whatever the EEPROM contents carry.
    contents.boardRevision = uint8_t(options_.boardRevision);
    eeprom_.SetContents(options_.eepromBlank ? BlankEepromImage() : MakeEepromImage(contents));
    std::string problem;
    if (!options_.eepromPath.empty()) {
        if (!eeprom_.UseFile(options_.eepromPath, &problem))
            unreadable_.push_back(problem);
        else if (!problem.empty())
            notes_.push_back(problem);
    }
    // A zero input standard means the board's own standard. For example, videoInputStandard 625 on
    // a 525 board feeds the decoder 625 lines, and 0 feeds it 525.
    decoder_.SetInput(options_.videoInput, options_.videoInputStandard ? options_.videoInputStandard : options_.standard);
    i2c_.Connect(i2c::kEepromAddress, &eeprom_);
    i2c_.Connect(i2c::kDecoderAddress, &decoder_);
    i2c_.Connect(i2c::kEncoder0Address, &encoder0_);
    i2c_.Connect(i2c::kEncoder1Address, &encoder1_);
    fpgas_.SetConfig({options_.boardRevision, options_.standard, options_.dvePresent});
    gpio_.Watch(0, [this](int, bool level) { fpgas_.SetProgramLine(level); });
    fpgas_.OnProgramPulse([this] { jpeg_.PowerOn(); });
}

void Board::ConnectDrives()
{
    for (const DriveConfig& config : options_.drives) {
        auto drive = std::make_unique<ScsiDisk>(config);
        std::string error;
        // A drive without its image would answer every access with a
        // medium error: it is left off the bus, so a scan finds it absent.
        if (!drive->Open(&error)) {
            // The message goes to DrivesLeftOff, and the loop moves on to the next configured
            // drive.
            drivesLeftOff_.push_back("SCSI id " + std::to_string(config.id) + " not attached: " + error);
            continue;
        }
        // The SCSI adapter gets only a raw pointer, and drives_ owns the disk. esp_ is declared
        // after drives_, so it is destroyed first and never outlives the disks it points to.
        esp_.AttachTarget(drive.get());
        drives_.push_back(std::move(drive));
    }
}

// The PCI configuration and MMIO entry points all forward straight to the bridge.
void Board::ConfigRead(uint32_t offset, void* data, uint32_t length) { bridge_.ConfigRead(offset, data, length); }
void Board::ConfigWrite(uint32_t offset, const void* data, uint32_t length) { bridge_.ConfigWrite(offset, data, length); }
uint32_t Board::MmioRead(int bar, uint32_t offset, int size) { return bridge_.MmioRead(bar, offset, size); }
void Board::MmioWrite(int bar, uint32_t offset, uint32_t value, int size) { bridge_.MmioWrite(bar, offset, value, size); }

// The host is kept for Reset, which starts the field clock with it.
void Board::Attach(hw::Host* host)
{
    host_ = host;
    bridge_.Attach(host);
    audio_.Attach(host);
    timecode_.Attach(host);
}

// The whole reset runs under the bridge lock, so no register access interleaves with it. The JPEG
// path is powered on rather than reset. The clock starts last, so the first field arrives only
// after every other unit is back in its power-on state.
void Board::Reset()
{
    std::lock_guard lock(bridge_.Lock());
    bridge_.Reset();
    regs_.Reset();
    debi_.Reset();
    gpio_.Reset();
    i2c_.Reset();
    eeprom_.Reset();
    decoder_.Reset();
    encoder0_.Reset();
    encoder1_.Reset();
    fpgas_.Reset();
    jpeg_.PowerOn();
    brs_.Reset();
    effects_.Reset();
    esp_.Reset();
    audio_.Reset();
    timecode_.Reset();
    capture_.Reset();
    frameStore_.Reset();
    clock_.PowerOn(host_);
}

// Only the field clock and the time-code chip are stopped. The other units keep their state until
// the next Reset.
void Board::PowerOff()
{
    std::lock_guard lock(bridge_.Lock());
    clock_.PowerOff();
    timecode_.PowerOff();
}

void Board::SetTraceEnabled(bool on)
{
    bridge_.GetTrace().Enable(on);
    regs_.GetTrace().Enable(on);
    debi_.GetTrace().Enable(on);
    gpio_.GetTrace().Enable(on);
    // The SCSI adapter is switched through its own setter below, and the two JPEG codecs are
    // listed apart from the JPEG path itself.
    for (Trace* t : {&i2c_.GetTrace(), &eeprom_.GetTrace(), &decoder_.GetTrace(), &encoder0_.GetTrace(),
                     &encoder1_.GetTrace(), &fpgas_.GetTrace(), &jpeg_.GetTrace(), &jpeg_.Codec(0).GetTrace(),
                     &jpeg_.Codec(1).GetTrace(), &brs_.GetTrace(), &effects_.GetTrace(),
                     &audio_.GetTrace(),
                     &timecode_.GetTrace(), &capture_.GetTrace(), &frameStore_.GetTrace()})
        t->Enable(on);
    esp_.SetTraceEnabled(on);
    clock_.GetTrace().Enable(on);
}

void Board::SetTraceSink(Trace::Sink sink)
{
    bridge_.GetTrace().SetSink(sink);
    regs_.GetTrace().SetSink(sink);
    debi_.GetTrace().SetSink(sink);
    gpio_.GetTrace().SetSink(sink);
    // The same set of traces as SetTraceEnabled switches.
    for (Trace* t : {&i2c_.GetTrace(), &eeprom_.GetTrace(), &decoder_.GetTrace(), &encoder0_.GetTrace(),
                     &encoder1_.GetTrace(), &fpgas_.GetTrace(), &jpeg_.GetTrace(), &jpeg_.Codec(0).GetTrace(),
                     &jpeg_.Codec(1).GetTrace(), &brs_.GetTrace(), &effects_.GetTrace(),
                     &audio_.GetTrace(),
                     &timecode_.GetTrace(), &capture_.GetTrace(), &frameStore_.GetTrace()})
        t->SetSink(sink);
    esp_.SetTraceSink(sink);
    clock_.GetTrace().SetSink(sink);
}

}  // namespace sim
