// The Windows audio engine's APO model: interfaces, records, enumerations
// and codes, declared by us on both builds (the Windows SDK's declarations
// are not part of the cross toolchain). Values, slot orders and layouts are
// the published ones; sizes and offsets are pinned by static_assert below.
//
// WAVEFORMATEX comes from the system's <windows.h> on Windows and is
// declared here (byte-packed) elsewhere. WAVEFORMATEXTENSIBLE and the KS
// subformat GUIDs are declared here on both builds, the GUIDs as constant
// expressions (the system headers make them link-time objects): do not
// include <mmreg.h> or <ksmedia.h> next to this header.
#pragma once

#include <cstddef>

#include "platform/win32_api.h"

// ---------------------------------------------------------------------------
// Wave formats.
#if !defined(_WIN32)

#pragma pack(push, 1)
struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  // For PCM and float this is nSamplesPerSec * nBlockAlign: stereo 32-bit float at 48000 Hz has
  // blocks of 2 * 4 = 8 bytes, so 384000 bytes per second.
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Byte packing matters at this end: the DWORD members would otherwise round the 18 bytes up to
  // 20.
  WORD cbSize;  // bytes of format-specific data after these 18
};
using WAVEFORMATEX = tWAVEFORMATEX;
using PWAVEFORMATEX = WAVEFORMATEX*;
using LPWAVEFORMATEX = WAVEFORMATEX*;
using LPCWAVEFORMATEX = const WAVEFORMATEX*;
#pragma pack(pop)

#endif  // !_WIN32

#pragma pack(push, 1)
// The long form of WAVEFORMATEX: 18 bytes, then 2 + 4 + 16 = 22 more. Code that holds a
// WAVEFORMATEX pointer may read it as this type only when wFormatTag is WAVE_FORMAT_EXTENSIBLE and
// cbSize is at least 22.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  // Three readings of one WORD at offset 18. For PCM it is the number of bits in use: 24-bit audio
  // in 32-bit containers has 24 here and 32 in Format.wBitsPerSample.
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  // One bit per speaker position; plain stereo is 0x3.
  DWORD dwChannelMask;
  GUID SubFormat;
};
using PWAVEFORMATEXTENSIBLE = WAVEFORMATEXTENSIBLE*;
#pragma pack(pop)

#ifndef WAVE_FORMAT_PCM
#define WAVE_FORMAT_PCM 0x0001
#endif
#ifndef WAVE_FORMAT_IEEE_FLOAT
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#endif
#ifndef WAVE_FORMAT_EXTENSIBLE
// Says that the true format is in SubFormat, so a check of wFormatTag alone does not tell PCM from
// float.
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE
#endif

#ifndef SPEAKER_FRONT_LEFT
#define SPEAKER_FRONT_LEFT 0x1u
#define SPEAKER_FRONT_RIGHT 0x2u
#endif
#ifndef KSAUDIO_SPEAKER_STEREO
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
#endif

// Subformats {0000tttt-0000-0010-8000-00AA00389B71} carry a wave format tag.
#ifndef KSDATAFORMAT_SUBTYPE_PCM
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
#endif
#ifndef KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
// The first field is the tag, here 3 as in WAVE_FORMAT_IEEE_FLOAT; the other fields are the same
// as in the PCM GUID.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
#endif

// ---------------------------------------------------------------------------
// Records and enumerations (Windows x64 layouts).
using HNSTIME = LONGLONG;  // 100-ns units

// The records below hold only pointers to these, so a declaration is enough. IAudioMediaType is
// defined further down; the other two stay incomplete in this header.
struct IAudioMediaType;
struct IPropertyStore;
struct IMMDeviceCollection;

// The flat description that GetUncompressedAudioFormat fills in. Container size is in bytes but
// valid size in bits, so 24-bit audio in 32-bit containers is 4 and 24. The rate is a float, which
// holds whole rates up to AUDIO_MAX_FRAMERATE exactly.
struct UNCOMPRESSEDAUDIOFORMAT {
  GUID guidFormatType;
  DWORD dwSamplesPerFrame;
  DWORD dwBytesPerSampleContainer;
  DWORD dwValidBitsPerSample;
  FLOAT fFramesPerSecond;
  DWORD dwChannelMask;
};
using _UNCOMPRESSEDAUDIOFORMAT = UNCOMPRESSEDAUDIOFORMAT;

// The fixed int base keeps the enumeration at 4 bytes on both builds, as the offsets of the
// records that hold it require.
enum APO_CONNECTION_BUFFER_TYPE : int {
  APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
  APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
  APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2,
};

// A zeroed connection property reads as BUFFER_INVALID. BUFFER_SILENT means the frames count as
// silence, whatever the memory holds.
enum APO_BUFFER_FLAGS : int {
  BUFFER_INVALID = 0,
  BUFFER_VALID = 1,
  BUFFER_SILENT = 2,
};

enum APO_FLAG : int {
  APO_FLAG_NONE = 0x00,
  APO_FLAG_INPLACE = 0x01,
  APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x02,
  APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x04,
  APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x08,
  APO_FLAG_MIXER = 0x10,
  // The three MUST_MATCH bits together: 0x02 | 0x04 | 0x08 = 0x0E. In-place processing is not part
  // of it and has to be added, giving 0x0F.
  APO_FLAG_DEFAULT = 0x0E,
};

// The first letter sits in the highest byte (0x41 is 'A'), so on little-endian x64 the bytes in
// memory read "SDCA".
inline constexpr UINT32 APO_CONNECTION_DESCRIPTOR_SIGNATURE = 0x41434453;   // 'ACDS'
inline constexpr UINT32 APO_CONNECTION_PROPERTY_SIGNATURE = 0x41435053;     // 'ACPS'
inline constexpr UINT32 APO_CONNECTION_PROPERTY_V2_SIGNATURE = 0x41435032;  // 'ACP2'

// What LockForProcess is told about a connection before audio runs. With 8-byte pointers there are
// 4 bytes of padding after Type, after u32MaxFrameCount and after the signature, which makes 40
// bytes.
struct APO_CONNECTION_DESCRIPTOR {
  APO_CONNECTION_BUFFER_TYPE Type;
  UINT_PTR pBuffer;
  UINT32 u32MaxFrameCount;
  IAudioMediaType* pFormat;
  UINT32 u32Signature;
};

// What APOProcess gets for a connection on a pass. It carries neither format nor maximum frame
// count, so an implementation must keep those from the descriptors seen in LockForProcess.
struct APO_CONNECTION_PROPERTY {
  UINT_PTR pBuffer;
  // Frames, not samples or bytes: 480 frames of stereo 32-bit float take 480 * 2 * 4 = 3840 bytes.
  UINT32 u32ValidFrameCount;
  APO_BUFFER_FLAGS u32BufferFlags;
  UINT32 u32Signature;
};

// Variable length: iidAPOInterfaceList really holds u32NumAPOInterfaces
// entries, so a record with N interfaces takes 1092 + (N - 1) * 16 bytes.
struct APO_REG_PROPERTIES {
  CLSID clsid;
  APO_FLAG Flags;
  // 256 two-byte units are 512 bytes, so the next string starts at 20 + 512 = 532. WCHAR must
  // therefore be 2 bytes on both builds, unlike Linux wchar_t.
  WCHAR szFriendlyName[256];
  WCHAR szCopyrightInfo[256];
  UINT32 u32MajorVersion;
  UINT32 u32MinorVersion;
  UINT32 u32MinInputConnections;
  UINT32 u32MaxInputConnections;
  UINT32 u32MinOutputConnections;
  UINT32 u32MaxOutputConnections;
  UINT32 u32MaxInstances;
  // Gives the true length of the list: with 2 interfaces the record is 1092 + 16 = 1108 bytes, and
  // a plain struct copy would carry only the first.
  UINT32 u32NumAPOInterfaces;
  IID iidAPOInterfaceList[1];
};
using PAPO_REG_PROPERTIES = APO_REG_PROPERTIES*;

// cbSize is the size of the whole initialisation record passed.
struct APOInitBaseStruct {
  UINT32 cbSize;
  CLSID clsid;
};

// The base record comes first, so a pointer to it can be read as this type once cbSize shows that
// all 56 bytes are there.
struct APOInitSystemEffects {
  APOInitBaseStruct APOInit;
  IPropertyStore* pAPOEndpointProperties;
  IPropertyStore* pAPOSystemEffectsProperties;
  void* pReserved;
  IMMDeviceCollection* pDeviceCollection;
};

// Outer limits for a format; an APO may accept a narrower range.
inline constexpr double AUDIO_MIN_FRAMERATE = 10.0;
inline constexpr double AUDIO_MAX_FRAMERATE = 384000.0;
inline constexpr UINT32 AUDIO_MIN_CHANNELS = 1;
inline constexpr UINT32 AUDIO_MAX_CHANNELS = 4096;

// IAudioMediaType::IsEqual result bits.
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x00000002;
// The bits combine: 0x2 | 0x4 | 0x8 = 0xE means that type, data and user data agree.
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x00000004;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x00000008;

// ---------------------------------------------------------------------------
// APOERR_ codes: facility 0x87D, severity error.
#ifndef APOERR_ALREADY_INITIALIZED
inline constexpr HRESULT APOERR_ALREADY_INITIALIZED = static_cast<HRESULT>(0x887D0001u);
// The cast is needed because the value exceeds the largest positive HRESULT; it comes out
// negative, which is what FAILED() tests. The one #ifndef on the first code decides for the whole
// group.
inline constexpr HRESULT APOERR_NOT_INITIALIZED = static_cast<HRESULT>(0x887D0002u);
inline constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = static_cast<HRESULT>(0x887D0003u);
inline constexpr HRESULT APOERR_INVALID_APO_CLSID = static_cast<HRESULT>(0x887D0004u);
inline constexpr HRESULT APOERR_BUFFERS_OVERLAP = static_cast<HRESULT>(0x887D0005u);
inline constexpr HRESULT APOERR_ALREADY_UNLOCKED = static_cast<HRESULT>(0x887D0006u);
inline constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = static_cast<HRESULT>(0x887D0007u);
inline constexpr HRESULT APOERR_INVALID_OUTPUT_MAXFRAMECOUNT = static_cast<HRESULT>(0x887D0008u);
inline constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = static_cast<HRESULT>(0x887D0009u);
inline constexpr HRESULT APOERR_APO_LOCKED = static_cast<HRESULT>(0x887D000Au);
inline constexpr HRESULT APOERR_INVALID_COEFFCOUNT = static_cast<HRESULT>(0x887D000Bu);
inline constexpr HRESULT APOERR_INVALID_COEFFICIENT = static_cast<HRESULT>(0x887D000Cu);
inline constexpr HRESULT APOERR_INVALID_CURVE_PARAM = static_cast<HRESULT>(0x887D000Du);
inline constexpr HRESULT APOERR_INVALID_INPUTID = static_cast<HRESULT>(0x887D000Eu);
#endif

// ---------------------------------------------------------------------------
// Interface IDs.
inline constexpr IID IID_IAudioProcessingObject = {
    0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
// QueryInterface compares the full 16 bytes. A wrong digit here would still compile and pass the
// layout checks below, and the interface would simply not be found.
inline constexpr IID IID_IAudioProcessingObjectRT = {
    0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}};
inline constexpr IID IID_IAudioProcessingObjectConfiguration = {
    0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}};
inline constexpr IID IID_IAudioSystemEffects = {
    0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9D, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}};
inline constexpr IID IID_IAudioMediaType = {
    0x4E997F73, 0xB71F, 0x4798, {0x87, 0x3B, 0xED, 0x7D, 0xFC, 0xF1, 0x5B, 0x4D}};

// ---------------------------------------------------------------------------
// Interfaces: pure virtual functions in published slot order after the three
// IUnknown slots; no virtual destructor (a protected non-virtual one keeps
// `delete` on an interface pointer from compiling).
#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // the system IUnknown has none
#endif

// Callers in other modules reach these methods by slot number, so moving or inserting one makes
// them call the wrong function. The asserts at the end do not check slot order.
struct IAudioMediaType : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) = 0;     // slot 3
  // Through pdwFlags it tells which parts agree, in the AUDIOMEDIATYPE_EQUAL_ bits.
  virtual HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType,
                                            DWORD* pdwFlags) = 0;                  // slot 4
  // Returns the pointer itself, not an HRESULT. The data belongs to the media type object: the
  // caller neither changes nor frees it, and keeps a reference to the object while reading.
  virtual const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() = 0;              // slot 5
  virtual HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(
      UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) = 0;                      // slot 6

 protected:
  ~IAudioMediaType() = default;
};

// The set-up side of an APO. The usual order is Initialize, the format questions, LockForProcess,
// many APOProcess calls, then UnlockForProcess.
struct IAudioProcessingObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;                                   // slot 3
  // In 100-ns units: a delay of 480 frames at 48000 Hz is 10 ms, or 100000.
  virtual HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) = 0;                // slot 4
  // The APO allocates the variable-length record with CoTaskMemAlloc and the caller frees it with
  // CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetRegistrationProperties(
      APO_REG_PROPERTIES** ppRegProps) = 0;                                        // slot 5
  // An implementation has to check cbDataSize before it reads the record: 20 bytes for
  // APOInitBaseStruct, 56 for APOInitSystemEffects.
  virtual HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) = 0;  // 6
  // S_OK accepts the request; S_FALSE refuses it but offers a near format in the last argument, as
  // a reference the caller releases. The opposite format is that of the output side.
  virtual HRESULT STDMETHODCALLTYPE IsInputFormatSupported(
      IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
      IAudioMediaType** ppSupportedInputFormat) = 0;                               // slot 7
  // The mirror of the input question: here the opposite format is that of the input side.
  virtual HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(
      IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
      IAudioMediaType** ppSupportedOutputFormat) = 0;                              // slot 8
  virtual HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) = 0;  // 9

 protected:
  ~IAudioProcessingObject() = default;
};

// Called on the audio engine's real-time thread: must not block, allocate or
// fail.
struct IAudioProcessingObjectRT : public IUnknown {
  // Slot 3. With no return value, the outcome is told through the output properties, so an
  // implementation sets their u32ValidFrameCount and u32BufferFlags. Both lists are arrays of
  // pointers, not of records.
  virtual void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections,
                                            APO_CONNECTION_PROPERTY** ppInputConnections,
                                            UINT32 u32NumOutputConnections,
                                            APO_CONNECTION_PROPERTY** ppOutputConnections) = 0;
  // An APO that keeps the frame rate returns its argument in both Calc methods. One that turns
  // 44100 Hz into 48000 Hz would need 441 input frames for 480 output frames.
  virtual UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) = 0;   // slot 4
  virtual UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) = 0;   // slot 5

 protected:
  ~IAudioProcessingObjectRT() = default;
};

struct IAudioProcessingObjectConfiguration : public IUnknown {
  // Slot 3. The place to check formats and to allocate for u32MaxFrameCount frames, since
  // APOProcess may not allocate.
  virtual HRESULT STDMETHODCALLTYPE LockForProcess(
      UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
      UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) = 0;
  // Ends what LockForProcess began; memory taken there can be released here, when processing has
  // stopped.
  virtual HRESULT STDMETHODCALLTYPE UnlockForProcess() = 0;                           // slot 4

 protected:
  ~IAudioProcessingObjectConfiguration() = default;
};

// A marker: no methods of its own.
struct IAudioSystemEffects : public IUnknown {
 protected:
  ~IAudioSystemEffects() = default;
};

#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// ---------------------------------------------------------------------------
// Layouts.
static_assert(sizeof(WAVEFORMATEX) == 18);
// These checks hold for both the system's WAVEFORMATEX and the one declared above, so a difference
// stops the build.
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
// 16 bytes of GUID and five 4-byte fields make 36, with no padding.
static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36);
static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, dwSamplesPerFrame) == 16);
static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, fFramesPerSecond) == 28);
static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, dwChannelMask) == 32);
// 8 + 4 + 4 + 4 = 20, rounded up to 24 by the pointer's alignment. A 32-bit build would get 16 and
// stop here.
static_assert(sizeof(APO_CONNECTION_PROPERTY) == 24);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32ValidFrameCount) == 8);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32BufferFlags) == 12);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32Signature) == 16);
static_assert(sizeof(APO_CONNECTION_DESCRIPTOR) == 40);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pBuffer) == 8);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32MaxFrameCount) == 16);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pFormat) == 24);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32Signature) == 32);
// 16 + 4 + 512 + 512 + 8 * 4 + 16 = 1092. The record has no pointers, so its alignment stays 4 and
// no padding appears.
static_assert(sizeof(APO_REG_PROPERTIES) == 1092 && alignof(APO_REG_PROPERTIES) == 4);
static_assert(offsetof(APO_REG_PROPERTIES, Flags) == 16);
static_assert(offsetof(APO_REG_PROPERTIES, szFriendlyName) == 20);
static_assert(offsetof(APO_REG_PROPERTIES, szCopyrightInfo) == 532);
static_assert(offsetof(APO_REG_PROPERTIES, u32MajorVersion) == 1044);
// The seventh UINT32 after the strings: 1044 + 6 * 4 = 1068.
static_assert(offsetof(APO_REG_PROPERTIES, u32MaxInstances) == 1068);
static_assert(offsetof(APO_REG_PROPERTIES, u32NumAPOInterfaces) == 1072);
static_assert(offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) == 1076);
static_assert(sizeof(APOInitBaseStruct) == 20);
static_assert(offsetof(APOInitBaseStruct, clsid) == 4);
// The 20-byte base, 4 bytes of padding to align the first pointer at 24, and four 8-byte pointers
// make 56.
static_assert(sizeof(APOInitSystemEffects) == 56);
static_assert(offsetof(APOInitSystemEffects, pAPOEndpointProperties) == 24);
static_assert(offsetof(APOInitSystemEffects, pAPOSystemEffectsProperties) == 32);
static_assert(offsetof(APOInitSystemEffects, pReserved) == 40);
static_assert(offsetof(APOInitSystemEffects, pDeviceCollection) == 48);
static_assert(sizeof(APO_FLAG) == 4 && sizeof(APO_BUFFER_FLAGS) == 4 &&
              sizeof(APO_CONNECTION_BUFFER_TYPE) == 4);
