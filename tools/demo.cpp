// demo.cpp - lqf demo: a guided tour of the library. It makes a sample keyed
// file of customers, loads a few hundred records and shows, call by call, how
// a program reads by key, walks both keys forwards and backwards, updates and
// removes a record, and runs the structural checker; then it appends to and
// reads an indexed file.
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "lqfio32.h"
#include "platform/platform.h"
#include "tools/cli.h"

namespace {

// Plays a fixed script against the library and prints each call with its result. Tool_Demo passes
// one open handle through CreateAndInsert, ReadAndWalk and Change, which closes it; CheckStep then
// opens the file again, and IndexedTour works on a second file. The steps build on each other:
// Change needs the address ReadAndWalk returns, and removes customer 42 only after using that
// customer's address for a refused insert. Sample computes a customer from its number alone, so
// later steps can rebuild a record instead of remembering it. Expect stops the tour when a step it
// guards goes wrong.
constexpr int kCustomers = 300;
constexpr uint8_t kSeparator = 0x8A;  // the default field separator

// Sample takes its indexes modulo 12 for both name lists and modulo 10 for the cities, so a change
// in a list's length needs the same change there.
const char* const kFirstNames[] = {"Anna",  "Björn", "Chloé", "David", "Elena", "François",
                                   "Greta", "Hugo",  "Inès",  "Jonas", "Karin", "Luís"};
const char* const kLastNames[] = {"Berg",   "Dubois",  "Eriksen", "García", "Hansen", "Jäger",
                                  "Kovács", "Lambert", "Müller",  "Novak",  "Olsen",  "Peña"};
const char* const kCities[] = {"Oslo", "Lyon",   "Malmö",   "Porto", "Zürich",
                               "Gent", "Bergen", "Sevilla", "Graz",  "Turku"};

// Text in the source is UTF-8; the file holds code page 1252 bytes.
Bytes Cp(const std::string& text) {
  return Text_ToBytes(text, "sample text");
}

// Zero-filled to five digits so that the byte order of the keys is the order of the numbers:
// C00042 sorts before C00100.
std::string Key(int number) {
  char key[16];
  std::snprintf(key, sizeof key, "C%05d", number);
  return key;
}

// Holds UTF-8 text; DataOf converts it. The key is stored in the record's key area and not among
// the data fields.
struct Customer {
  std::string key;
  std::string name;
  std::string city;
  std::string email;
};

// An e-mail address part: accents dropped as key segments with "accent"
// compare them.
std::string Plain(const std::string& text, bool lower) {
  Bytes folded = Cp(text);
  Admin_Fold(folded, LQFADMIN_SEG_ACCENT);
  std::string plain;
  for (uint8_t byte : folded) {
    // Bytes still above 0x7F after the folding are left out, so the result is plain ASCII: "Chloé"
    // in lower case gives "chloe".
    if (byte < 0x80) plain += static_cast<char>(lower ? std::tolower(byte) : byte);
  }
  return plain;
}

// Customer n, the same on every run. Some e-mail addresses have capitals, to
// show that key 1 does not care.
Customer Sample(int n) {
  // For n = 42: 294 % 12 = 6 gives Greta, (210 + 3) % 12 = 9 gives Novak, and 126 % 10 = 6 gives
  // Bergen. The n / 12 term shifts the pairing every dozen, so a full name repeats only after 144
  // customers.
  std::string first = kFirstNames[(n * 7) % 12];
  std::string last = kLastNames[(n * 5 + n / 12) % 12];
  bool capitals = n % 3 == 0;
  Customer customer;
  customer.key = Key(n);
  customer.name = first + " " + last;
  customer.city = kCities[(n * 3) % 10];
  customer.email = Plain(first, !capitals) + "." + Plain(last, !capitals) + std::to_string(n) +
                   (capitals ? "@Example.COM" : "@example.com");
  return customer;
}

Bytes DataOf(const Customer& customer) {
  // The order is part of the file's layout: the e-mail address must stay third, because key 1 is
  // declared over field 3.
  return Text_JoinFields({Cp(customer.name), Cp(customer.city), Cp(customer.email)}, kSeparator);
}

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
}

void Step(int number, const std::string& title) {
  std::printf("\n%d. %s\n", number, title.c_str());
}

// Prints a call and its result; a failed call also shows the error number
// and message that LQF_geterrno and LQF_strerr give.
int32_t Call(const std::string& call, int32_t result) {
  // The library call has already run as an argument, so this only reports it. The error number is
  // read at once, before another library call can change it.
  std::printf("   %s = %d", call.c_str(), result);
  if (result == -1) std::printf("   error %d: %s", LQF_geterrno(), LQF_strerr());
  std::printf("\n");
  return result;
}

std::string C(const std::string& text) {
  return "\"" + text + "\"";
}

// One record as the demo shows it: key and fields.
std::string Shown(const Record& record) {
  std::vector<Bytes> fields = Text_SplitFields(record.data, kSeparator);
  std::string text = Text_FromBytes(record.key);
  for (const Bytes& field : fields) text += " | " + Text_FromBytes(field);
  return text;
}

void Expect(bool ok, const std::string& what) {
  // The caller builds the message before the check, even when ok is true, so the text must be
  // harmless to compute on success.
  if (!ok) Tool_Fail(kExitFailure, "demo: " + what);
}

// Walks `count` records of key `key` from the first, or from the last.
void Walk(int32_t handle, const FileFacts& facts, int key, bool backwards, int count) {
  Tool_SeekFirst(handle, key);
  if (backwards) {
    // Reading past the last record leaves the position on it.
    while (LQF_read(handle, nullptr, 0, READ_NEXT) >= 0) {
    }
  }
  Record record;
  // The position already stands on the first record to show, so the first read must be
  // READ_CURRENT; starting with a step would skip that record. On key 0 with count 5 this prints
  // C00001 to C00005, or C00300 down to C00296.
  int32_t mode = READ_CURRENT;
  // Stops early, without an error, when a read fails, as it does at the end of the key.
  for (int i = 0; i < count && Tool_Read(handle, facts, mode, record); ++i) {
    std::printf("     %s\n", Shown(record).c_str());
    mode = backwards ? READ_PREVIOUS : READ_NEXT;
  }
}

// An indexed file: fixed-length records by number, appended by inserts.
void IndexedTour(const std::string& path) {
  Step(11, "An indexed file: fixed-length records by number");
  CreateOptions create;
  create.path = path;
  // Lets the demo run again in the same directory: the earlier sample file is replaced.
  create.force = true;
  create.indexed = true;
  create.recordLength = 16;
  Tool_Create(create);
  Say("   lqf create " + path + " --indexed --record-length 16");
  Say("   The key of a record is its number in decimal digits; records 0 to count-1");
  Say("   exist, and a new one takes the number that equals the count.");
  int32_t handle = LQF_open(path.c_str());
  Call("LQF_open(" + C(path) + ")", handle);
  Expect(handle > 0, "opening the indexed file failed");
  // Prints the call and hands its result back, so that each use decides whether a failure matters.
  auto insert = [handle](const std::string& data, const std::string& number) {
    return Call("LQF_insert(h, " + C(data) + ", " + std::to_string(data.size()) + ", " + C(number) +
                    ", " + std::to_string(number.size()) + ")",
                LQF_insert(handle, data.data(), static_cast<int32_t>(data.size()), number.data(),
                           static_cast<int32_t>(number.size())));
  };
  const char* const visits[] = {"C00007 Oslo", "C00042 Bergen", "C00100 Porto"};
  // Each number equals the count of records at that moment, 0, 1 and then 2, which is what an
  // append needs.
  for (int n = 0; n < 3; ++n) {
    Expect(insert(visits[n], std::to_string(n)) == 0, "appending record " + std::to_string(n));
  }
  Say("   An insert only appends: a number that exists is a duplicate, so a program");
  Say("   that appends at the count it last saw, beside others, takes the next number.");
  // Meant to fail, since record 2 exists; the result is therefore shown but not passed to Expect.
  insert("C00299 Graz", "2");
  Expect(insert("C00299 Graz", "3") == 0, "appending record 3");
  Call("LQF_seek(h, \"1\", 1, 1)", LQF_seek(handle, "1", 1, 1));
  // Room for the 8-digit number and the 16-byte record: 24 bytes, the length the read below must
  // return.
  Bytes buffer(8 + 16);
  int32_t got = LQF_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), READ_CURRENT);
  Call("LQF_read(h, buffer, 24, READ_CURRENT)", got);
  Expect(got == 24, "reading record 1");
  Say("   -> " + Text_Quote(buffer) + ": the number as 8 digits, then the 16 bytes");
  Say("   of the record, padded with zero bytes.");
  // Another call shown for its refusal, so its result is not checked.
  Call("LQF_remove(h, \"1\", 1)", LQF_remove(handle, "1", 1));
  Say("   Records of an indexed file are never removed.");
  Call("LQF_close(h)", LQF_close(handle));
}

// Steps 1 and 2: the file made and filled; returns the open handle.
int32_t CreateAndInsert(const std::string& path) {
  Step(1, "Create the file");
  CreateOptions create;
  create.path = path;
  create.force = true;
  create.blockSize = 4096;
  create.keyAreaLength = 8;
  // The longest sample data stays below 60 bytes, so each record fits in one piece and key 1 sees
  // the whole e-mail address.
  create.maxDataLength = 200;
  // The order of the two pushes has to match the key numbers passed to Admin_ParseKey.
  create.keys.push_back(Admin_ParseKey("field=key,length=8", 0));
  create.keys.push_back(Admin_ParseKey("field=3,length=40,upper,unique", 1));
  Tool_Create(create);
  Say("   lqf create " + path + " --block-size 4096 --key-area 8 --max-data 200 \\");
  Say("       --key field=key,length=8 --key field=3,length=40,upper,unique");
  Say("   key 0, the primary key: the 8-byte key area (the customer number).");
  Say("   key 1, an alternate key: field 3 (the e-mail address), compared in upper");
  Say("   case, so case does not matter; unique, so no two customers share one.");

  Step(2, "Open it and insert " + std::to_string(kCustomers) + " customers");
  int32_t handle = LQF_open(path.c_str());
  Call("LQF_open(" + C(path) + ")", handle);
  Say("   (the result is the handle, a number every further call names)");
  Expect(handle > 0, "the open failed");
  for (int n = 1; n <= kCustomers; ++n) {
    Customer customer = Sample(n);
    Bytes data = DataOf(customer);
    int32_t result = LQF_insert(handle, data.data(), static_cast<int32_t>(data.size()),
                                customer.key.data(), static_cast<int32_t>(customer.key.size()));
    // Only the first two inserts are printed, but the check below covers all 300.
    if (n <= 2) {
      Call("LQF_insert(h, " + Text_Quote(data) + ", " + std::to_string(data.size()) + ", " +
               C(customer.key) + ", " + std::to_string(customer.key.size()) + ")",
           result);
    }
    Expect(result == 0, "inserting " + customer.key + " failed: " + Tool_LibraryError());
  }
  Say("   ... and so on up to " + Key(kCustomers) + ". Each insert stores the record in a");
  Say("   data block and adds an entry to both key trees. (\\x8a is the field separator.)");

  return handle;
}

// Steps 3 to 6: reads by both keys and walks. Returns the e-mail address of
// customer 42 in upper case, which key 1 finds.
std::string ReadAndWalk(int32_t handle, const FileFacts& facts) {
  Step(3, "Read by the primary key");
  Record record;
  Call("LQF_seek(h, \"C00042\", 6, 1)", LQF_seek(handle, "C00042", 6, 1));
  Say("   (key number 1 means key 0; 0 would mean the key last used)");
  Expect(Tool_Read(handle, facts, READ_CURRENT, record), "reading C00042");
  // Tool_Read gives back a record and no length, so the figure is put together again: for customer
  // 42, 8 bytes of key area and 44 of data make 52.
  int32_t length = static_cast<int32_t>(facts.keyAreaLength + record.data.size());
  Call("LQF_read(h, buffer, size, READ_CURRENT)", length);
  Say("   -> " + Shown(record));
  Say("   The record comes back as its 8-byte key area followed by its data.");

  Step(4, "Read by the alternate key, in other letter case");
  Customer c42 = Sample(42);
  std::string lookup;
  for (char ch : c42.email)
    lookup += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // LQF_seek counts keys from 1, so 2 selects key 1.
  Call("LQF_seek(h, " + C(lookup) + ", " + std::to_string(lookup.size()) + ", 2)",
       LQF_seek(handle, lookup.data(), static_cast<int32_t>(lookup.size()), 2));
  Expect(Tool_Read(handle, facts, READ_CURRENT, record), "reading by e-mail");
  Say("   READ_CURRENT -> " + Shown(record));
  Say("   The stored address is " + C(c42.email) + "; key 1 compares in upper case.");

  Step(5, "Walk key 0 (customer number)");
  Say("   forwards from the first record: LQF_seek to the start, then READ_CURRENT and READ_NEXT");
  Walk(handle, facts, 0, false, 5);
  Say("   backwards from the last record: READ_PREVIOUS");
  Walk(handle, facts, 0, true, 5);

  Step(6, "Walk key 1 (e-mail address, case-blind)");
  Say("   forwards: the records come in the order of their addresses in upper case");
  Walk(handle, facts, 1, false, 5);
  Say("   backwards:");
  Walk(handle, facts, 1, true, 5);

  return lookup;
}

// Steps 7 to 9: an update, a refused insert and a removal; closes the file.
void Change(int32_t handle, const FileFacts& facts, const std::string& lookup) {
  Record record;
  Customer c42 = Sample(42);
  Step(7, "Update a record");
  Customer moved = c42;
  // Name and address stay the same, so the update leaves the values of both keys as they were.
  moved.city = "Reykjavík";
  Bytes movedData = DataOf(moved);
  Call("LQF_update(h, data with city \"Reykjavík\", " + std::to_string(movedData.size()) +
           ", \"C00042\", 6)",
       LQF_update(handle, movedData.data(), static_cast<int32_t>(movedData.size()), "C00042", 6));
  // Tool_Seek counts keys from 0, unlike LQF_seek. The key is named outright because the walks
  // before this ended on key 1.
  Expect(Tool_Seek(handle, Cp("C00042"), 0) && Tool_Read(handle, facts, READ_CURRENT, record),
         "reading C00042 again");
  Say("   read again -> " + Shown(record));

  Step(8, "A unique key refuses a second customer with the same address");
  // The number C09999 is new, so the address in capitals is the only clash, and the refusal comes
  // from key 1. Customer 42 must still exist here; after step 9 the address would be free.
  Customer copy = Sample(43);
  copy.key = "C09999";
  copy.email = lookup;
  Bytes copyData = DataOf(copy);
  Call("LQF_insert(h, ... " + C(lookup) + " ..., \"C09999\", 6)",
       LQF_insert(handle, copyData.data(), static_cast<int32_t>(copyData.size()), "C09999", 6));
  Say("   Nothing was changed: every check is made before the first write.");

  Step(9, "Remove a record");
  Call("LQF_remove(h, \"C00042\", 6)", LQF_remove(handle, "C00042", 6));
  // The key is gone, so the seek's result is only printed; the read after it shows that the
  // position is on the following record, C00043.
  Call("LQF_seek(h, \"C00042\", 6, 1)", LQF_seek(handle, "C00042", 6, 1));
  Expect(Tool_Read(handle, facts, READ_CURRENT, record), "reading after the removal");
  Say("   READ_CURRENT now gives the next record: " + Shown(record));
  // Ends the use of the handle that CreateAndInsert opened; the caller must not use it after this.
  Call("LQF_close(h)", LQF_close(handle));
}

// Step 10: the structural checker over the file.
CheckReport CheckStep(const std::string& path) {
  Step(10, "Check the file");
  int32_t handle = Tool_Open(path, true);
  // The checker works on an open handle, so the report is complete before the file is closed, and
  // the printing below needs only the report.
  CheckReport report = Tool_RunCheck(handle, path);
  Tool_Close(handle, path);
  Say("   The structural checker (lqf check) walks every tree, block and record:");
  // The 300 inserts less the one removal leave 299 records, the refused insert having added none.
  std::printf("   %lld records; ", static_cast<long long>(report.records));
  for (const CheckKeyStats& key : report.keys) {
    // The loop variable refers to the element itself, so comparing addresses finds the last key,
    // which gets the line end instead of "; ".
    std::printf("key %d: %lld entries, depth %d%s", key.key,
                static_cast<long long>(key.leafEntries), key.depth,
                &key == &report.keys.back() ? "\n" : "; ");
  }
  if (report.problems.empty()) {
    Say("   no problems found.");
  } else {
    for (const std::string& problem : report.problems) Say("   problem: " + problem);
  }
  return report;
}

}  // namespace

int Tool_Demo(const DemoOptions& options) {
  std::string directory = options.directory;
  if (directory.empty()) {
    directory = Os_MakeTemporaryDirectory("lqf-demo-");
    if (directory.empty()) Tool_Fail(kExitFailure, "cannot make a directory for the demo");
  } else {
    std::error_code error;
    // The error_code form reports a failure without throwing, and a directory that already exists
    // is no error.
    std::filesystem::create_directories(directory, error);
    if (error) Tool_Fail(kExitFailure, "cannot make " + directory + ": " + error.message());
  }
  std::string path = (std::filesystem::path(directory) / "customers.lqf").string();

  Say("LQFIO32 demo: a keyed file of customers, used through the library's exports.");
  Say("A keyed file holds variable-length records. Each record is a key area");
  Say("(here 8 bytes, the customer number) followed by data made of fields");
  Say("(here name, city and e-mail, separated by the byte 0x8A). Up to 16 keys");
  Say("index the records; their trees live in the same file.");

  int32_t handle = CreateAndInsert(path);
  // Read once while the handle is open and passed to each step that reads records; the key area
  // length in it belongs to this file only.
  FileFacts facts = Tool_Facts(handle);
  const std::string lookup = ReadAndWalk(handle, facts);
  Change(handle, facts, lookup);
  CheckReport report = CheckStep(path);

  std::string indexedPath = (std::filesystem::path(directory) / "visits.idx").string();
  IndexedTour(indexedPath);

  Say("\nThe sample files stay in " + directory + ". Try:");
  Say("   lqf info " + path);
  Say("   lqf get " + path + " C00007");
  Say("   lqf dump " + path + " --key 1 --format csv");
  Say("   lqf check " + path);
  Say("   lqf dump " + indexedPath);
  // The exit code rests on the checker's report alone; a step that Expect guards has ended the run
  // before this.
  return report.problems.empty() ? kExitOk : kExitFailure;
}

CommandRun Command_Demo(CLI::App& command, CompletionValues&) {
  auto demo = std::make_shared<DemoOptions>();
  command.add_option("DIR", demo->directory,
                     "where to put the sample file (default: a new temporary directory)");
  // Passes on the demo's own exit code, so problems found by the checker reach the shell.
  return [demo] { return Tool_Demo(*demo); };
}
