// The name table of the memory contexts and the two lookups over it.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "log/ContextNames.h"
#include "log/MemoryLog.h"
#include "log/RegistryKey.h"
#include "settings/RegistryFormat.h"
#include "settings/SettingsStore.h"
#include "settings/SettingsTable.h"

namespace zindle {
namespace {

struct ContextName {
    std::string_view shortForm;  // for the log's context lines
    std::string_view longForm;   // for the report
};

// One row per ContextId. The object rows name the client suite's types; their long form says
// what the memory is (an object, a base object, a buffer behind a pointer).
constexpr ContextName kContextNames[] = {
    // Scratch contexts.
    {"Temp; 1", "Temp; 1"},  // 0
    {"Temp; 2", "Temp; 2"},  // 1
    {"Temp; 3", "Temp; 3"},  // 2
    {"Temp; 4", "Temp; 4"},  // 3
    {"Temp; 5", "Temp; 5"},  // 4
    // Modules and libraries of the suite.
    {"DocShell", "DocShell"},                // 5
    {"PageComposer", "PageComposer"},        // 6
    {"TypeEngine", "TypeEngine"},            // 7
    {"RasterKit", "RasterKit"},              // 8
    {"VectorKit", "VectorKit"},              // 9
    {"ColorServer", "ColorServer"},          // 10
    {"FontCache", "FontCache"},              // 11
    {"SpellCheck", "SpellCheck"},            // 12
    {"ImportFilters", "ImportFilters"},      // 13
    {"ExportFilters", "ExportFilters"},      // 14
    {"PrintSpooler", "PrintSpooler"},        // 15
    {"PreviewPane", "PreviewPane"},          // 16
    {"ScriptHost", "ScriptHost"},            // 17
    {"UndoManager", "UndoManager"},          // 18
    {"ClipArtGallery", "ClipArtGallery"},    // 19
    {"TableEditor", "TableEditor"},          // 20
    {"ChartBuilder", "ChartBuilder"},        // 21
    {"PluginLoader", "PluginLoader"},        // 22
    {"HelpViewer", "HelpViewer"},            // 23
    {"SharedUtilities", "SharedUtilities"},  // 24
    // Object types.
    {"CDocument", "CDocument Object"},                              // 25
    {"CPageLayout", "CPageLayout Object"},                          // 26
    {"CSpread", "CSpread Object"},                                  // 27
    {"CMasterPage", "CMasterPage Object"},                          // 28
    {"CLayer", "CLayer Object"},                                    // 29
    {"CTextFrame", "CTextFrame Object"},                            // 30
    {"CTextStory", "CTextStory Object"},                            // 31
    {"CTextRun", "CTextRun Object"},                                // 32
    {"CParagraph", "CParagraph Object"},                            // 33
    {"CParagraphStyle", "CParagraphStyle Object"},                  // 34
    {"CCharacterStyle", "CCharacterStyle Object"},                  // 35
    {"CParagraphStyleOverride", "CParagraphStyleOverride Object"},  // 36
    {"CTabStopList", "CTabStopList Object"},                        // 37
    {"CHyphenator", "CHyphenator Object"},                          // 38
    {"CSpellDictionary", "CSpellDictionary Object"},                // 39
    {"CFontFace", "CFontFace Object"},                              // 40
    {"CGlyphRun", "CGlyphRun Object"},                              // 41
    {"CKerningTable", "CKerningTable Object"},                      // 42
    {"CColorSwatch", "CColorSwatch Object"},                        // 43
    {"CColorProfile", "CColorProfile Object"},                      // 44
    {"CGradientFill", "CGradientFill Object"},                      // 45
    {"CPatternFill", "CPatternFill Object"},                        // 46
    {"CStrokeStyle", "CStrokeStyle Object"},                        // 47
    {"CDrawable", "CDrawable Base Object"},                         // 48
    {"CBezierPath", "CBezierPath Object"},                          // 49
    {"CPathSegment", "CPathSegment Object"},                        // 50
    {"CShapeGroup", "CShapeGroup Object"},                          // 51
    {"CEllipse", "CEllipse Object"},                                // 52
    {"CRectangle", "CRectangle Object"},                            // 53
    {"CPolygon", "CPolygon Object"},                                // 54
    {"CConnectorLine", "CConnectorLine Object"},                    // 55
    {"CImageFrame", "CImageFrame Object"},                          // 56
    {"CBitmapTile", "CBitmapTile Object"},                          // 57
    {"CImageFilter", "CImageFilter Object"},                        // 58
    {"CClippingMask", "CClippingMask Object"},                      // 59
    {"CTransparencyMask", "CTransparencyMask Object"},              // 60
    {"CDropShadow", "CDropShadow Object"},                          // 61
    {"CTableGrid", "CTableGrid Object"},                            // 62
    {"CTableRow", "CTableRow Object"},                              // 63
    {"CTableCell", "CTableCell Object"},                            // 64
    {"CChartSeries", "CChartSeries Object"},                        // 65
    {"CChartAxis", "CChartAxis Object"},                            // 66
    {"CChartLegend", "CChartLegend Object"},                        // 67
    {"CFootnote", "CFootnote Object"},                              // 68
    {"CEndnote", "CEndnote Object"},                                // 69
    {"CIndexEntry", "CIndexEntry Object"},                          // 70
    {"CTocEntry", "CTocEntry Object"},                              // 71
    {"CHyperlink", "CHyperlink Object"},                            // 72
    {"CBookmark", "CBookmark Object"},                              // 73
    {"CCrossReference", "CCrossReference Object"},                  // 74
    {"CFieldCode", "CFieldCode Object"},                            // 75
    {"CMailMergeField", "CMailMergeField Object"},                  // 76
    {"CComment", "CComment Object"},                                // 77
    {"CRevisionMark", "CRevisionMark Object"},                      // 78
    {"CCommand", "CCommand Base Object"},                           // 79
    {"CUndoRecord", "CUndoRecord Object"},                          // 80
    {"CRedoRecord", "CRedoRecord Object"},                          // 81
    {"CSelection", "CSelection Object"},                            // 82
    {"CViewport", "CViewport Object"},                              // 83
    {"CRulerGuide", "CRulerGuide Object"},                          // 84
    {"CSnapGrid", "CSnapGrid Object"},                              // 85
    {"CPrintJob", "CPrintJob Object"},                              // 86
    {"CPrintPreview", "CPrintPreview Object"},                      // 87
    {"CExportJob", "CExportJob Object"},                            // 88
    {"CImportJob", "CImportJob Object"},                            // 89
    {"CPluginInstance", "CPluginInstance Object"},                  // 90
    {"CScriptContext", "CScriptContext Object"},                    // 91
    {"CMacroRecorder", "CMacroRecorder Object"},                    // 92
    {"CToolPalette", "CToolPalette Object"},                        // 93
    {"CToolbarButton", "CToolbarButton Object"},                    // 94
    {"CMenuCommand", "CMenuCommand Object"},                        // 95
    {"CKeyBinding", "CKeyBinding Object"},                          // 96
    {"CStatusPanel", "CStatusPanel Object"},                        // 97
    {"CDialogState", "CDialogState Object"},                        // 98
    {"CPreferenceSet", "CPreferenceSet Object"},                    // 99
    {"CRecentFileList", "CRecentFileList Object"},                  // 100
    {"CAutoSaveTask", "CAutoSaveTask Object"},                      // 101
    {"CThumbnailCache", "CThumbnailCache Object"},                  // 102
    {"CSymbolLibrary", "CSymbolLibrary Object"},                    // 103
    {"CClipArtItem", "CClipArtItem Object"},                        // 104
    {"CTemplateInfo", "CTemplateInfo Object"},                      // 105
    {"CWatermark", "CWatermark Object"},                            // 106
    {"CHeaderFooter", "CHeaderFooter Object"},                      // 107
    {"CSectionBreak", "CSectionBreak Object"},                      // 108
    {"CColumnLayout", "CColumnLayout Object"},                      // 109
    {"CTextWrapRegion", "CTextWrapRegion Object"},                  // 110
    {"CAnchorPoint", "CAnchorPoint Object"},                        // 111
    {"CEmbeddedObject", "CEmbeddedObject Object"},                  // 112
    {"CLinkedFile", "CLinkedFile Object"},                          // 113
    {"CMetadataBlock", "CMetadataBlock Object"},                    // 114
    {"CSearchQuery", "CSearchQuery Object"},                        // 115
    {"CFindReplaceState", "CFindReplaceState Object"},              // 116
    // Buffers reached through a pointer.
    {"PtrGlyphBuffer", "Glyph Buffer Pointer"},        // 117
    {"PtrScanlineBuffer", "Scanline Buffer Pointer"},  // 118
    {"RasterBuffer Ptr", "Raster Buffer Pointer"},     // 119
    {"TextBufferPtr", "Text Buffer Pointer"},          // 120
    {"PrintBuffer Ptr", "Print Buffer Pointer"},       // 121
    {"UndoBufferPtr", "Undo Buffer Pointer"},          // 122
    {"PalettePtr", "Palette Pointer"},                 // 123
    {"PtrStream", "Stream Pointer"},                   // 124
    {"PathPoints Ptr", "Path Points Pointer"},         // 125
    {"CompressedDataPtr", "Compressed Data Pointer"},  // 126
    {"ClipboardBufferPtr", "ClipboardBufferPointer"},  // 127
    // Memory of no known context, and the sum over all of them.
    {"UnknownMemory", "Unknown Memory"},  // 128
    {"AllMemory", "AllMemory"},           // 129
};

// The groups of the table are told apart by row number alone. A row added or moved across a
// group's edge needs these two constants changed with it, and the checks below fail the build if
// they no longer agree with the rows.
constexpr std::uint32_t kFirstObjectRow = 25;
constexpr std::uint32_t kFirstBufferRow = 117;
constexpr std::uint32_t kUnknownRow = kUnknownContextId;

// The table's size comes from its rows, so a forgotten or extra row shows up here. CopyName relies
// on this when it indexes with any ID below kContextCount.
static_assert(std::size(kContextNames) == kContextCount);
static_assert(kShortContextNameMax == ZINDLE_CONTEXT_NAME_MAX,
              "zindle_name_context takes the names the log's entries are sized for");

// CopyName copies a name without checking its length, so the lengths are proven here at compile
// time. "CParagraphStyleOverride" has exactly 23 characters and just fits the short form. Empty
// names are refused as well.
constexpr bool NamesFitTheirBuffers() {
    for (const ContextName& row : kContextNames) {
        if (row.shortForm.empty() || row.shortForm.size() > kShortContextNameMax)
            return false;
        if (row.longForm.empty() || row.longForm.size() > kLongContextNameMax)
            return false;
    }
    return true;
}
static_assert(NamesFitTheirBuffers(), "a name is longer than its callers' buffers");

// Rows of the object and buffer groups whose long form ends in `ending` and not in the
// longer ending `unless` (so " Object" does not count the " Base Object" rows twice).
constexpr int CountEndings(std::string_view ending, std::string_view unless = {}) {
    int count = 0;
    // Starts at the object rows and stops before the unknown-memory row, so the scratch contexts,
    // the modules and the two closing rows are not counted.
    for (std::uint32_t id = kFirstObjectRow; id < kUnknownRow; ++id) {
        const std::string_view name = kContextNames[id].longForm;
        if (name.ends_with(ending) && (unless.empty() || !name.ends_with(unless)))
            ++count;
    }
    return count;
}
// The five counts add up to the 103 rows from 25 to 127: 90 and 2 objects, then 6, 4 and 1
// buffers. Adding a row means raising the count of its ending.
static_assert(CountEndings(" Object", " Base Object") == 90);
static_assert(CountEndings(" Base Object") == 2);
static_assert(CountEndings(" Buffer Pointer") == 6);
static_assert(CountEndings(" Pointer", " Buffer Pointer") == 4);
// "ClipboardBufferPointer" is written without blanks, so neither of the two counts above includes
// it.
static_assert(CountEndings("BufferPointer") == 1);
// Here " Object" is counted without the exception and so takes in the base objects: 92 objects and
// 11 pointers make 103, which is 128 - 25. A misspelt ending would leave the sum short.
static_assert(CountEndings(" Object") + CountEndings("Pointer") == kUnknownRow - kFirstObjectRow,
              "every object or buffer row has one of the known endings");

// Checks the form of the names in both groups. An object's long form must be its short form
// followed by one of two endings, so a type renamed in only one column stops the build; a buffer's
// short form must contain "Ptr" somewhere.
constexpr bool ObjectRowsAreTypeNames() {
    for (std::uint32_t id = kFirstObjectRow; id < kFirstBufferRow; ++id) {
        const ContextName& row = kContextNames[id];
        if (row.shortForm[0] != 'C' || !row.longForm.starts_with(row.shortForm))
            return false;
        // What is left after the type name has to match in full: for "CDrawable Base Object" it is
        // " Base Object".
        const std::string_view ending = row.longForm.substr(row.shortForm.size());
        if (ending != " Object" && ending != " Base Object")
            return false;
    }
    for (std::uint32_t id = kFirstBufferRow; id < kUnknownRow; ++id) {
        if (kContextNames[id].shortForm.find("Ptr") == std::string_view::npos)
            return false;
    }
    return true;
}
static_assert(ObjectRowsAreTypeNames());

// Null means that the table alone gives the long names. While a source is set, it is asked before
// the settings' report names and before the table.
LongContextNameSource longNameSource = nullptr;

// The names of the settings; an empty entry is a context the settings leave alone.
char settingsLogNames[kClientNamedContexts][kShortContextNameMax + 1];
// Both tables are static and so start out zeroed: until the settings are read, every entry counts
// as not given.
char settingsReportNames[kClientNamedContexts][kLongContextNameMax + 1];

// Reads the string values "0" to "127" of `subkey` below the settings key, each cut to
// `capacity` - 1 characters.
template <std::size_t capacity>
void ReadNames(const char* subkey, char (&names)[kClientNamedContexts][capacity]) {
    // Clearing comes before the key is opened, so a key that is missing now also removes the names
    // of an earlier reading.
    std::memset(names, 0, sizeof names);
    std::string path = settings::kSettingsKeyPath;
    path += '\\';
    path += subkey;
    RegistryKey key(nullptr);
    if (!key.Open(platform::kHkeyCurrentUser, path.c_str()))
        return;
    for (std::uint32_t id = 0; id < kClientNamedContexts; ++id) {
        // Enough for any 32-bit number in decimal, which takes ten digits and the NUL.
        char valueName[12];
        std::snprintf(valueName, sizeof valueName, "%u", static_cast<unsigned>(id));
        // Room for the NUL the store keeps after the text, and one byte to see a long name.
        char data[capacity + 1] = {};
        std::uint32_t type = platform::kRegistryTypeNone;
        // Passed in as the room in the buffer and used after the call as the size of the value, so
        // it has to be set again for each ID.
        std::uint32_t size = sizeof data;
        const long result = settings::QueryValue(key.Handle, valueName, &type, data, &size);
        // A value that is too long is no failure here, since it is cut further down. Any other
        // error, such as a missing value, or a type other than string leaves the entry empty and
        // the loop goes on with the next ID.
        if ((result != platform::kErrorSuccess && result != platform::kErrorMoreData) ||
            type != platform::kRegistryTypeString)
            continue;
        if (result == platform::kErrorMoreData) {
            // Longer than the entry: read it whole to cut it.
            std::string whole(size, '\0');
            // The text must now fit in the size the first query reported; if this query fails, the
            // name is skipped and not kept in part.
            if (settings::QueryValue(key.Handle, valueName, &type, whole.data(), &size) !=
                platform::kErrorSuccess)
                continue;
            // Only the part that can be kept is taken over. A log name of 30 characters does not
            // fit the 25 bytes of data, so its first 23 are copied from the full text.
            std::memcpy(data, whole.data(), capacity - 1);
        }
        // Cuts the names that did fit into data but not into the entry: a log name of 24
        // characters fills the 25 bytes with its NUL and loses its last character here. It also
        // ends the text for strlen when the value was stored without a NUL.
        data[capacity - 1] = '\0';
        const std::size_t length = std::strlen(data);
        // An empty value counts as not given. The test runs on the cut text, so a control
        // character beyond the cut does no harm to the name.
        bool printable = length != 0;
        // The cast matters where char is signed: without it bytes from 0x80 up would be negative
        // and names with accented letters would be dropped.
        for (std::size_t i = 0; i < length; ++i)
            printable = printable && static_cast<unsigned char>(data[i]) >= 0x20 && data[i] != 0x7f;
        // The copy includes the NUL and always fits, since the cut above limits length to capacity
        // - 1.
        if (printable)
            std::memcpy(names[id], data, length + 1);
    }
}

// The member pointer `form` selects the column, so both forms share the same handling of unknown
// IDs. The buffer must hold the longest name of that column and a NUL: 24 bytes for the short
// form, 33 for the long one.
void CopyName(std::uint32_t contextId, std::string_view ContextName::*form, char* buffer) {
    // An ID outside the table is shown as a signed number: 130 gives "ContextID_130" and
    // 4294967295 gives "ContextID_-1".
    if (contextId >= kContextCount) {
        // At most 21 characters, inside the smallest buffer a caller provides.
        std::snprintf(buffer, kShortContextNameMax + 1, "ContextID_%d",
                      static_cast<int>(static_cast<std::int32_t>(contextId)));
        return;
    }
    const std::string_view name = kContextNames[contextId].*form;
    // A string_view promises no NUL after its text, so the NUL is written separately.
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
}

}  // namespace

// Gives the table's own name only; neither the settings nor a name source has a say here. The
// buffer needs at least 24 bytes.
void MemoryLog::GetShortContextName(std::uint32_t contextId, char* buffer) {
    CopyName(contextId, &ContextName::shortForm, buffer);
}

void SetLongContextNameSource(LongContextNameSource source) {
    longNameSource = source;
}

// The source is asked first for any ID, even one outside the table. When it answers true it must
// have filled the buffer itself, because nothing is written after it.
void GetLongContextName(std::uint32_t contextId, char* buffer) {
    if (longNameSource != nullptr && longNameSource(contextId, buffer))
        return;
    CopyName(contextId, &ContextName::longForm, buffer);
}

// Has to run before ApplyContextNameSettings and GetReportLongName, which work from the two tables
// filled here and do not go back to the settings.
void ReadContextNameSettings() {
    ReadNames(settings::kContextNames.registryValue, settingsLogNames);
    ReadNames(settings::kReportContextNames.registryValue, settingsReportNames);
}

// Entries without a setting keep what `logNames` already holds, so the built-in names must be in
// place first. The rows for unknown memory and the sum are not touched.
void ApplyContextNameSettings(char* logNames, std::uint32_t entrySize) {
    for (std::uint32_t id = 0; id < kClientNamedContexts; ++id) {
        // The name goes through "%s" because it may contain a percent sign, and it is cut to
        // entrySize - 1 characters. With entries of 24 bytes, ID 40 is written at byte 960.
        if (settingsLogNames[id][0] != '\0')
            std::snprintf(logNames + id * entrySize, entrySize, "%s", settingsLogNames[id]);
    }
}

// Tries the possible names from the most to the least specific and returns at the first one found.
// The buffer needs 33 bytes, as the long names take up to 32 characters.
bool GetReportLongName(std::uint32_t contextId, const char* logName, char* buffer) {
    // Unknown memory, the sum and IDs outside the table cannot be named by a client, so they go
    // straight to GetLongContextName.
    if (contextId < kClientNamedContexts) {
        if (longNameSource != nullptr && longNameSource(contextId, buffer))
            return true;
        // An empty entry means that the settings gave no report name. The copy takes the whole
        // entry, NUL included.
        if (settingsReportNames[contextId][0] != '\0') {
            std::memcpy(buffer, settingsReportNames[contextId], kLongContextNameMax + 1);
            return true;
        }
        // A log name the settings gave, or any other than the built-in one, is the client's;
        // the report shows it too.
        const std::string_view builtIn = contextId >= kFirstNamedContext
                                             ? kContextNames[contextId].shortForm
                                             : std::string_view{};
        // Empty when the settings gave no log name, and then it cannot equal the non-empty name it
        // is compared with below.
        const std::string_view fromSettings = settingsLogNames[contextId];
        // Bounded by the entry: a client may have filled it without a NUL.
        std::size_t length = 0;
        // With a null logName the length stays 0, which also keeps the copy below from reading
        // through the null pointer.
        if (logName != nullptr) {
            const void* end = std::memchr(logName, '\0', kContextNameSize);
            length = end != nullptr
                         ? static_cast<std::size_t>(static_cast<const char*>(end) - logName)
                         : kContextNameSize;
        }
        const std::string_view name(logName, length);
        // The second comparison covers a setting that repeats the built-in name. With
        // "40"="CFontFace" in the settings the report shows "CFontFace"; without it the same log
        // name counts as built-in and the report shows "CFontFace Object". For IDs below 7 the
        // built-in name is empty, so any log name found there is taken as the client's.
        if (length != 0 && (name != builtIn || name == fromSettings)) {
            // A log name may fill its entry to the last byte, so it is cut to 32 characters to
            // leave room for the NUL.
            const std::size_t kept = length < kLongContextNameMax ? length : kLongContextNameMax;
            std::memcpy(buffer, logName, kept);
            buffer[kept] = '\0';
            return true;
        }
    }
    // Reached when nobody named the context. GetLongContextName would answer with the table's
    // name, "Temp; 1" for ID 0, so the low IDs have to be turned away before it.
    if (contextId < kFirstNamedContext)
        return false;
    // For a client's context this asks the source a second time, after it has already declined,
    // and then takes the table's long form.
    GetLongContextName(contextId, buffer);
    return true;
}

}  // namespace zindle
