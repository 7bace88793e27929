// Stand-in until the audio server is built: no board has one.
#include "zar_audio_server.h"

CAudioServer* ZarAudioServer(uint32_t) { return nullptr; }
CAudioServer::CAudioServer(CBoardConnection*) {}
CAudioServer::~CAudioServer() = default;
uint32_t CAudioServer::AcquireAudioLock(CAudioStream* const[4], DWORD, bool) { return 0; }
void CAudioServer::ReleaseAudioLock() {}
int32_t CAudioServer::Cue(CAudioStream* const[kTracks], const ZAR_CUE_STREAMS&, bool) { return -1; }
int32_t CAudioServer::Prime() { return -1; }
int32_t CAudioServer::Start(const ZAR_AUDIO_PLAY_COMMAND&) { return -1; }
int32_t CAudioServer::Stop(bool) { return 0; }
int32_t CAudioServer::SetSpeed(double, uint32_t) { return -1; }
void CAudioServer::GetPosition(uint8_t time[14]) { for (int i = 0; i < 14; ++i) time[i] = 0; }
uint32_t CAudioServer::IsTrackBusy(uint32_t, uint32_t) const { return 0; }
uint32_t CAudioServer::State() const { return kIdle; }
HANDLE CAudioServer::IdleEvent() const { return nullptr; }
uint32_t CAudioServer::GroupKey() const { return 0; }
void CAudioServer::SetGroupKey(uint32_t) {}
