#!/usr/bin/python3
"""Writes the per-message tables of the analytics wire messages.

Reads the descriptor set protoc made from the three .proto files and writes
NanoMessageTables.h (one NanoMessageType per message, the slot constants) and
NanoMessageTables.cpp (kind words, slot <-> tag maps, names, element types, nanopb
descriptors and structure sizes, plus static_asserts against nanopb's own tag macros).

Before writing anything it checks the definitions against the members every reader and
writer of these messages relies on: the field counts, where the repeated fields and the
embedded submessages sit, and MeasurementBundle's slot <-> tag map. A field that moved,
changed its number or its type stops the build here.

usage: nano_tables.py <descriptor set> <output dir>
"""

import sys

from google.protobuf import descriptor_pb2

FD = descriptor_pb2.FieldDescriptorProto

LABEL_BITS = {FD.LABEL_OPTIONAL: 0x2, FD.LABEL_REPEATED: 0x8}
TYPE_BITS = {
    FD.TYPE_BOOL: 0x20,
    FD.TYPE_ENUM: 0x40,
    FD.TYPE_INT32: 0x80,
    FD.TYPE_UINT32: 0x100,
    FD.TYPE_INT64: 0x200,
    FD.TYPE_UINT64: 0x400,
    FD.TYPE_FLOAT: 0x800,
    FD.TYPE_DOUBLE: 0x1000,
    FD.TYPE_STRING: 0x2000,
    FD.TYPE_MESSAGE: 0x4000,
    FD.TYPE_BYTES: 0x8000,
}

# message: (field count, {slot: (field, element type)} of repeated fields,
#           {slot: (field, message type)} of embedded submessages, element of)
MEMBERS = {
    "AppProperty": (7, {}, {}, []),
    "Audience": (5, {1: ("property_filters", "PropertyFilter"), 2: ("event_filters", "EventFilter")}, {},
                 ["MeasurementConfig.audiences"]),
    "AudienceLeafFilterResult": (4, {}, {1: ("current_data", "ResultData"), 2: ("previous_data", "ResultData")},
                                 ["MeasurementBundle.audience_evaluation_results"]),
    "ClientProperty": (5, {4: ("custom_properties", "CustomProperty")}, {}, ["ExperimentRequest.client_properties"]),
    "CustomProperty": (2, {}, {}, ["ClientProperty.custom_properties"]),
    "DynamicFilterResultTimestamp": (2, {}, {}, ["ResultData.dynamic_filter_timestamps"]),
    "Event": (5, {0: ("params", "EventParam")}, {}, ["MeasurementBundle.events"]),
    "EventConfig": (4, {}, {}, ["MeasurementConfig.event_config"]),
    "EventFilter": (8, {2: ("filters", "Filter")}, {4: ("event_count_filter", "NumberFilter")},
                    ["Audience.event_filters"]),
    "EventParam": (6, {5: ("param_value", "EventParam")}, {}, ["Event.params", "EventParam.param_value"]),
    "Experiment": (2, {1: ("flags", "Flag")}, {}, ["Snapshot.experiments"]),
    "ExperimentRequest": (2, {1: ("client_properties", "ClientProperty")}, {0: ("app_property", "AppProperty")}, []),
    "ExperimentResponse": (2, {0: ("snapshots", "Snapshot"), 1: ("sdk_responses", "SdkResponse")}, {}, []),
    "Filter": (4, {}, {0: ("string_filter", "StringFilter"), 1: ("number_filter", "NumberFilter")},
               ["EventFilter.filters"]),
    "Flag": (5, {}, {}, ["Experiment.flags"]),
    "MeasurementBatch": (1, {0: ("bundles", "MeasurementBundle")}, {}, []),
    "MeasurementBundle": (43, {1: ("events", "Event"), 2: ("user_attributes", "UserAttribute"),
                               28: ("audience_evaluation_results", "AudienceLeafFilterResult"),
                               37: ("experiment_ids", "uint32")}, {}, ["MeasurementBatch.bundles"]),
    "MeasurementConfig": (9, {3: ("settings", "Setting"), 4: ("event_config", "EventConfig"),
                              5: ("audiences", "Audience"), 8: ("dynamic_event_editing", "Program")}, {}, []),
    "NumberFilter": (5, {}, {}, []),
    "OztActivities": (1, {0: ("activities", "OztActivity")}, {}, []),
    "OztActivity": (2, {1: ("data", "RuntimeEntity")}, {}, ["OztActivities.activities"]),
    "Program": (2, {0: ("instructions", "RuntimeEntity")}, {1: (None, "OztActivities")},
                ["MeasurementConfig.dynamic_event_editing"]),
    "PropertyFilter": (6, {}, {2: ("filter", "Filter")}, ["Audience.property_filters"]),
    "ResultData": (4, {0: ("status", "uint64"), 1: ("results", "uint64"),
                       2: ("dynamic_filter_timestamps", "DynamicFilterResultTimestamp"),
                       3: ("sequence_filter_timestamps", "SequenceFilterResultTimestamp")}, {}, []),
    "RuntimeEntity": (6, {1: ("value", "RuntimeEntity")}, {},
                      ["OztActivity.data", "Program.instructions", "RuntimeEntity.value"]),
    "SdkResponse": (3, {}, {2: ("snapshot", "Snapshot")}, ["ExperimentResponse.sdk_responses"]),
    "SequenceFilterResultTimestamp": (2, {1: ("eval_timestamps", "int64")}, {},
                                      ["ResultData.sequence_filter_timestamps"]),
    "Setting": (2, {}, {}, ["MeasurementConfig.settings"]),
    "Snapshot": (2, {1: ("experiments", "Experiment")}, {}, ["ExperimentResponse.snapshots"]),
    "StringFilter": (4, {3: ("expression_list", "string")}, {}, []),
    "UserAttribute": (6, {}, {}, ["MeasurementBundle.user_attributes"]),
}

# MeasurementBundle's tags in slot order; every other message has slot = tag - 1.
BUNDLE_TAGS = list(range(1, 7)) + [26] + list(range(7, 20)) + [27] + list(range(20, 26)) + \
    list(range(28, 36)) + [39, 41, 45, 47, 50, 52, 53, 55]

SCALAR_NAMES = {FD.TYPE_UINT32: "uint32", FD.TYPE_UINT64: "uint64", FD.TYPE_INT64: "int64",
                FD.TYPE_STRING: "string"}


def fail(text):
    sys.stderr.write("nano_tables.py: %s\n" % text)
    sys.exit(1)


def camel(name):
    return "k" + "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def short_type(field):
    if field.type == FD.TYPE_MESSAGE:
        return field.type_name.rsplit(".", 1)[-1]
    return SCALAR_NAMES.get(field.type, "?")


def check(messages):
    if sorted(messages) != sorted(MEMBERS):
        fail("the messages are not the 31 members: %s" % sorted(set(messages) ^ set(MEMBERS)))
    element_of = {name: [] for name in MEMBERS}
    for name, msg in messages.items():
        count, repeated, embedded, _ = MEMBERS[name]
        if len(msg.field) != count:
            fail("%s has %d fields, expected %d" % (name, len(msg.field), count))
        for slot, field in enumerate(msg.field):
            tag = BUNDLE_TAGS[slot] if name == "MeasurementBundle" else slot + 1
            if field.number != tag:
                fail("%s slot %d (%s) has tag %d, expected %d" % (name, slot, field.name, field.number, tag))
            if field.label == FD.LABEL_REQUIRED:
                fail("%s.%s is required; every field is optional or repeated" % (name, field.name))
            if field.type not in TYPE_BITS:
                fail("%s.%s has a type the message layer does not carry" % (name, field.name))
            if field.label == FD.LABEL_REPEATED:
                if slot not in repeated:
                    fail("%s slot %d (%s) is repeated, expected singular" % (name, slot, field.name))
                want_name, want_type = repeated[slot]
                if (field.name, short_type(field)) != (want_name, want_type):
                    fail("%s slot %d is %s %s, expected %s %s" %
                         (name, slot, field.name, short_type(field), want_name, want_type))
                if field.type == FD.TYPE_MESSAGE:
                    element_of[short_type(field)].append("%s.%s" % (name, field.name))
            elif slot in repeated:
                fail("%s slot %d (%s) is singular, expected repeated" % (name, slot, field.name))
            elif field.type == FD.TYPE_MESSAGE:
                if slot not in embedded:
                    fail("%s slot %d (%s) embeds a message unexpectedly" % (name, slot, field.name))
                want_name, want_type = embedded[slot]
                if short_type(field) != want_type or (want_name and field.name != want_name):
                    fail("%s slot %d embeds %s %s, expected %s" % (name, slot, field.name, short_type(field),
                                                                  want_type))
            elif slot in embedded:
                fail("%s slot %d (%s) should embed %s" % (name, slot, field.name, embedded[slot][1]))
    for name, containers in element_of.items():
        if sorted(containers) != sorted(MEMBERS[name][3]):
            fail("%s is an element of %s, expected %s" % (name, containers, MEMBERS[name][3]))


def write_tables(messages, files, out):
    names = sorted(messages)
    h = []
    h.append("// Generated by analytics/messages/proto/nano_tables.py from the analytics .proto files.")
    h.append("// Do not edit: change the .proto files (and the tables the script checks them against).")
    h.append("#pragma once\n")
    h.append('#include "analytics/messages/NanoMessageType.h"\n')
    h.append("// The 31 messages, in name order.")
    h.append("inline constexpr int kNanoMessageTypeCount = %d;" % len(names))
    h.append("extern const NanoMessageType* const kNanoMessageTypes[kNanoMessageTypeCount];\n")
    for name in names:
        h.append("extern const NanoMessageType kNanoType%s;" % name)
    h.append("\n// Slot indexes, the index every accessor takes (declaration order).")
    h.append("namespace VZAPBSlot {")
    for name in names:
        h.append("namespace %s {" % name)
        h.append("inline constexpr int kFieldCount = %d;" % len(messages[name].field))
        for slot, field in enumerate(messages[name].field):
            h.append("inline constexpr int %s = %d;" % (camel(field.name), slot))
        h.append("}  // namespace %s" % name)
    h.append("}  // namespace VZAPBSlot")

    c = []
    c.append("// Generated by analytics/messages/proto/nano_tables.py. Do not edit.")
    c.append('#include "analytics/messages/NanoMessageTables.h"\n')
    c.append("#include <cstddef>\n")
    for f in files:
        c.append('#include "%s.pb.h"' % f)
    c.append("")
    for name in names:
        msg = messages[name]
        kinds = []
        fields = []
        for field in msg.field:
            kind = LABEL_BITS[field.label] | TYPE_BITS[field.type]
            kinds.append("0x%x" % kind)
            element = "&kNanoType%s" % short_type(field) if field.type == FD.TYPE_MESSAGE else "nullptr"
            fields.append('    {%d, 0x%x, "%s", %s},' % (field.number, kind, field.name, element))
        by_tag = sorted(range(len(msg.field)), key=lambda s: msg.field[s].number)
        c.append("static const int32_t kNanoKinds%s[] = {%s};" % (name, ", ".join(kinds)))
        c.append("static const NanoFieldInfo kNanoFields%s[] = {" % name)
        c.extend(fields)
        c.append("};")
        c.append("static const uint8_t kNanoSlotsInTagOrder%s[] = {%s};" % (name, ", ".join(map(str, by_tag))))
        c.append("const NanoMessageType kNanoType%s = {\"%s\", %d, kNanoFields%s, kNanoKinds%s, &vza_%s_msg,\n"
                 "                                     sizeof(vza_%s), kNanoSlotsInTagOrder%s};" %
                 (name, name, len(msg.field), name, name, name, name, name))
        for field in msg.field:
            c.append("static_assert(vza_%s_%s_tag == %d);" % (name, field.name, field.number))
        c.append("")
    c.append("const NanoMessageType* const kNanoMessageTypes[kNanoMessageTypeCount] = {")
    for name in names:
        c.append("    &kNanoType%s," % name)
    c.append("};")

    with open(out + "/NanoMessageTables.h", "w") as fh:
        fh.write("\n".join(h) + "\n")
    with open(out + "/NanoMessageTables.cpp", "w") as fh:
        fh.write("\n".join(c) + "\n")


def main():
    if len(sys.argv) != 3:
        fail("usage: nano_tables.py <descriptor set> <output dir>")
    fds = descriptor_pb2.FileDescriptorSet()
    with open(sys.argv[1], "rb") as fh:
        fds.ParseFromString(fh.read())
    messages = {}
    files = []
    for f in fds.file:
        if f.package != "vza":
            continue
        files.append(f.name.rsplit("/", 1)[-1].rsplit(".", 1)[0])
        for msg in f.message_type:
            messages[msg.name] = msg
    check(messages)
    write_tables(messages, files, sys.argv[2])


if __name__ == "__main__":
    main()
