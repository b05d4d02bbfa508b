// The core file commands and OPEN_PRINT_FILE as the client sends them.

#include <string>
#include <vector>

#include "smbclient/ZnSMBCFileCommands.h"
#include "smbclient/ZnSMBCPrint.h"
#include "smbclient/tests/messages/message_table.h"

namespace file_messages {

using WireString = ZnSMBCUniString<true, true>;

// The path messages pass this value on in two forms: some data records and each WireString take
// the codeset itself, while others take only the test codeset != 0.
uint32_t Codeset(bool unicode) { return unicode ? kUTF16LE : kLatin1; }

// Both passes of Paths use the same command names, so the suffix is what tells their entries
// apart, as in "OPEN" and "OPEN (Unicode)".
std::string Named(const char* name, bool unicode) { return std::string(name) + (unicode ? " (Unicode)" : ""); }

// Starts an expectation that names the peer's structure for the byte area. 0x8000 is the same bit
// that flag_unicode gives in Flags2, so the peer reads the strings in the form the header
// announces. Callers chain the params and data objects onto the result.
ZnJson Data(const char* cls, bool unicode) {
  return ZnJson().Text("data_class", cls).Int("data_flags", unicode ? 0x8000 : 0);
}

// Sets all six bits, so none is left to the record's default. The peer reads them as one number,
// in which hidden is 0x02, system 0x04 and directory 0x10. A change to the arguments in a caller
// must be matched by hand in its SearchAttributes value.
ZnSMBCFileAttributes Attributes(bool hidden, bool system, bool directory) {
  ZnSMBCFileAttributes a;
  a.readonly(0);
  a.hidden(hidden ? 1 : 0);
  a.system(system ? 1 : 0);
  a.volume(0);
  a.directory(directory ? 1 : 0);
  a.archive(0);
  return a;
}

// Appends one message per command that carries a name. Each block has its own header, words and
// data, so nothing carries over from one message to the next. The expected values are written out
// as literals rather than read back from the records, which keeps them an independent check; both
// sides have to be edited together.
void Paths(std::vector<ZnCheckedMessage>& out, bool unicode) {
  const uint32_t codeset = Codeset(unicode);
  {
    ZnSMBCHeader header = ZnRequestHeader(0x02, unicode, 1);
    ZnSMBCOpen_ReqWords words;
    ZnSMBCAccessMode access;
    // Access fills the low four bits and sharing the next three, with the remaining fields zero,
    // so the peer reads 3 * 16 + 2 = 0x32 as DesiredAccess.
    access.access(2);
    access.sharing(3);
    access.locality(0);
    access.cache(0);
    access.writethru(0);
    words.access(access);
    words.attribs(Attributes(true, true, false));
    ZnSMBCOpen_ReqData data(codeset != 0);
    data.path(WireString("\\dir\\file.txt", codeset));
    out.push_back(ZnEncoded(Named("OPEN", unicode), header, words, data,
                            Data("SMBOpen_Data", unicode)
                                .Text("params_class", "SMBOpen_Parameters")
                                .Object("params", ZnJson().Int("DesiredAccess", 0x32).Int("SearchAttributes", 6))
                                .Object("data", ZnJson().Text("FileName", "\\dir\\file.txt"))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x06, unicode, 1);
    ZnSMBCDelete_ReqWords words;
    words.attribs(Attributes(true, false, false));
    ZnSMBCDelete_ReqData data(codeset);
    data.path(WireString("*.tmp", codeset));
    out.push_back(ZnEncoded(Named("DELETE", unicode), header, words, data,
                            Data("SMBDelete_Data", unicode)
                                .Text("params_class", "SMBDelete_Parameters")
                                .Object("params", ZnJson().Int("SearchAttributes", 2))
                                .Object("data", ZnJson().Text("FileName", "*.tmp"))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x07, unicode, 1);
    ZnSMBCRename_ReqWords words;
    // Hidden, system and directory together give 0x02 + 0x04 + 0x10 = 0x16, the value expected
    // below.
    words.attribs(Attributes(true, true, true));
    ZnSMBCRename_ReqData data(codeset);
    // The two names differ, so a record that wrote them in the wrong order would fail the
    // comparison.
    data.oldpath(WireString("\\old name", codeset));
    data.newpath(WireString("\\new name.txt", codeset));
    out.push_back(ZnEncoded(
        Named("RENAME", unicode), header, words, data,
        Data("SMBRename_Data", unicode)
            .Text("params_class", "SMBRename_Parameters")
            .Object("params", ZnJson().Int("SearchAttributes", 0x16))
            .Object("data", ZnJson().Text("OldFileName", "\\old name").Text("NewFileName", "\\new name.txt"))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x00, unicode, 1);
    // This command has no parameter words, so the expectation names a data_class but no
    // params_class.
    ZnSMBCNoWords words;
    ZnSMBCCreateDir_ReqData data(codeset);
    data.newdirname(WireString("\\new dir", codeset));
    out.push_back(ZnEncoded(
        Named("CREATE_DIRECTORY", unicode), header, words, data,
        Data("SMBCreateDirectory_Data", unicode).Object("data", ZnJson().Text("DirectoryName", "\\new dir"))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x01, unicode, 1);
    ZnSMBCNoWords words;
    ZnSMBCDeleteDir_ReqData data(codeset);
    data.removedirname(WireString("\\old dir", codeset));
    out.push_back(ZnEncoded(
        Named("DELETE_DIRECTORY", unicode), header, words, data,
        Data("SMBDeleteDirectory_Data", unicode).Object("data", ZnJson().Text("DirectoryName", "\\old dir"))));
  }
  {
    // No impacket structure for these: tshark alone checks them.
    ZnSMBCHeader header = ZnRequestHeader(0x03, unicode, 1);
    ZnSMBCCreate_ReqWords words;
    words.attribs(Attributes(false, false, false));
    words.create_time(1700000000);
    ZnSMBCCreate_ReqData data(codeset != 0);
    data.path(WireString("\\made.txt", codeset));
    // An empty expectation still gains the header values, WordCount and ByteCount inside
    // ZnEncoded, so those are part of the entry even here.
    out.push_back(ZnEncoded(Named("CREATE", unicode), header, words, data, ZnJson()));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x09, unicode, 1);
    ZnSMBCSetAttributes_ReqWords words;
    words.attribs(Attributes(true, false, false));
    words.modtime(1700000000);
    ZnSMBCSetAttributes_ReqData data(codeset != 0);
    data.path(WireString("\\file.txt", codeset));
    out.push_back(ZnEncoded(Named("SET_INFORMATION", unicode), header, words, data, ZnJson()));
  }
  // MOVE is left out: its names follow each other with no buffer-format
  // bytes, where tshark expects one before each name.
  {
    ZnSMBCHeader header = ZnRequestHeader(0xC0, unicode, 2);
    ZnSMBCOpenPrint_ReqWords words;
    words.setuplength(0);
    words.mode(1);
    // Unlike the other data records here, this one is built without a codeset; only the string
    // placed in it knows whether it is Unicode.
    ZnSMBCOpenPrint_ReqData data;
    data.id(WireString("job 1", codeset));
    out.push_back(ZnEncoded(Named("OPEN_PRINT_FILE", unicode), header, words, data, ZnJson()));
  }
}

// Appends the commands that work on an open file by its handle. They hold no strings, so there is
// no Unicode form and Make calls this once. The handle 0x4001 has two different bytes, so a
// swapped byte order would read as 0x0140 and show up.
void Handles(std::vector<ZnCheckedMessage>& out) {
  {
    ZnSMBCHeader header = ZnRequestHeader(0x04, false, 1);
    ZnSMBCClose_ReqWords words;
    words.fid(0x4001);
    words.modtime(1700000000);
    ZnSMBCNoData data;
    out.push_back(ZnEncoded("CLOSE", header, words, data,
                            ZnJson()
                                .Text("params_class", "SMBClose_Parameters")
                                .Object("params", ZnJson().Int("FID", 0x4001).Int("Time", 1700000000))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x05, false, 1);
    ZnSMBCFlush_ReqWords words;
    words.fid(0x4001);
    ZnSMBCNoData data;
    out.push_back(
        ZnEncoded("FLUSH", header, words, data,
                  ZnJson().Text("params_class", "SMBFlush_Parameters").Object("params", ZnJson().Int("FID", 0x4001))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x0A, false, 1);
    ZnSMBCRead_ReqWords words;
    words.fid(0x4001);
    words.count(4096);
    // Four different bytes, so a wrong byte order or a cut to 16 bits changes the value the peer
    // reads.
    words.offset(0x12345678);
    words.remaining(4096);
    ZnSMBCNoData data;
    out.push_back(ZnEncoded(
        "READ", header, words, data,
        ZnJson()
            .Text("params_class", "SMBRead_Parameters")
            .Object("params",
                    ZnJson().Int("Fid", 0x4001).Int("Count", 4096).Int("Offset", 0x12345678).Int("Remaining", 4096))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x0B, false, 1);
    ZnSMBCWrite_ReqWords words;
    words.fid(0x4001);
    words.count(5);
    words.offset(100);
    words.remaining(5);
    ZnSMBCWrite_ReqData data;
    ZnPacket bytes;
    // Copies the five letters without a terminator. The count has to agree in words.count,
    // data.length and the expected Count and DataLength, so a longer text means changing each of
    // them. The expected Data is taken from this same buffer and comes out as "hex:68656c6c6f".
    for (const char c : std::string("hello")) bytes.data.Append(static_cast<unsigned char>(c));
    data.length(5);
    data.data(bytes);
    out.push_back(ZnEncoded(
        "WRITE", header, words, data,
        ZnJson()
            .Text("params_class", "SMBWrite_Parameters")
            .Object("params", ZnJson().Int("Fid", 0x4001).Int("Count", 5).Int("Offset", 100).Int("Remaining", 5))
            .Text("data_class", "SMBWrite_Data")
            .Object("data", ZnJson().Int("DataLength", 5).Hex("Data", bytes.data))));
  }
  {
    ZnSMBCHeader header = ZnRequestHeader(0x22, false, 1);
    ZnSMBCSetTimes_ReqWords words;
    words.fid(0x4001);
    ZnSMBCDateEncoding date;
    date.day(14);
    date.month(12);
    // The year is counted from 1980, so 46 stands for 2026.
    date.year(46);
    ZnSMBCTimeEncoding time;
    time.hours(15);
    time.minutes(30);
    // Seconds are stored in steps of two, so 10 means 20 seconds and the time is 15:30:20.
    time.twosecs(10);
    words.createdate(date);
    words.createtime(time);
    words.accessdate(date);
    words.accesstime(time);
    words.moddate(date);
    words.modtime(time);
    ZnSMBCNoData data;
    out.push_back(ZnEncoded("SET_INFORMATION2", header, words, data, ZnJson()));
  }
}

// The order of calls is the order of the entries: the eight path messages in Latin-1, the same
// eight in Unicode, then the five handle messages, 21 in all.
void Make(std::vector<ZnCheckedMessage>& out) {
  Paths(out, false);
  Paths(out, true);
  Handles(out);
}

// Constructing this object during static initialisation puts Make in the list that main walks, so
// main needs no mention of this file. Nothing else refers to the object, so the file has to be
// linked in directly: from a static library the linker could drop it, and its messages would
// vanish without an error.
const ZnMessageRegistrar kRegistered(Make);

}  // namespace file_messages
