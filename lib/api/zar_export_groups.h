// The groups a file does not build expand to nothing. Included after the
// file defined ZAR_EXPAND_<group> for its own groups; once a file.
#ifndef ZAR_EXPAND_FRAME
#define ZAR_EXPAND_FRAME(...)
#endif
#ifndef ZAR_EXPAND_PLAY
// Each default takes a row's name, shape, Record and Older as variadic arguments and drops them,
// so rows of a group the including file does not build produce no code; the #ifndef lets a
// definition made before the include take effect instead.
#define ZAR_EXPAND_PLAY(...)
#endif
#ifndef ZAR_EXPAND_DEVICE
// Each group has its own guard, so one file can define several of its groups and leave the rest
// empty.
#define ZAR_EXPAND_DEVICE(...)
#endif
#ifndef ZAR_EXPAND_AUDIO
#define ZAR_EXPAND_AUDIO(...)
#endif
#ifndef ZAR_EXPAND_MEDIA
#define ZAR_EXPAND_MEDIA(...)
#endif
#ifndef ZAR_EXPAND_VOLUME
#define ZAR_EXPAND_VOLUME(...)
#endif
#ifndef ZAR_EXPAND_AUDIOPLAY
#define ZAR_EXPAND_AUDIOPLAY(...)
#endif
#ifndef ZAR_EXPAND_CREATE
#define ZAR_EXPAND_CREATE(...)
#endif
#ifndef ZAR_EXPAND_TRANSPORT
#define ZAR_EXPAND_TRANSPORT(...)
#endif
#ifndef ZAR_EXPAND_EFFECT
#define ZAR_EXPAND_EFFECT(...)
#endif
#ifndef ZAR_EXPAND_DVE
#define ZAR_EXPAND_DVE(...)
#endif
#ifndef ZAR_EXPAND_DVIO
#define ZAR_EXPAND_DVIO(...)
#endif
#ifndef ZAR_EXPAND_WIPE
#define ZAR_EXPAND_WIPE(...)
#endif
#ifndef ZAR_EXPAND_MIXER
#define ZAR_EXPAND_MIXER(...)
#endif
#ifndef ZAR_EXPAND_GFX
#define ZAR_EXPAND_GFX(...)
#endif
#ifndef ZAR_EXPAND_VARIPLAY
#define ZAR_EXPAND_VARIPLAY(...)
#endif
#ifndef ZAR_EXPAND_DVEITEM
#define ZAR_EXPAND_DVEITEM(...)
#endif
#ifndef ZAR_EXPAND_DVEMOVE
#define ZAR_EXPAND_DVEMOVE(...)
#endif
#ifndef ZAR_EXPAND_LATER
#define ZAR_EXPAND_LATER(...)
#endif
