// The system database's tables that a backup copies, each tied to one part.
#include "kd/backup/dbops.hpp"

namespace kd::backup {

namespace {

using V = std::string_view;

// These arrays list the columns of each table by name. They have static storage, so views of them
// stay valid for the whole run of the program.
constexpr V runtime_meta[] = {"key", "value"};
// The password hashes are among the copied columns, which is why perform_backup restricts the
// archive's file mode.
constexpr V users[] = {"id",          "user_name",  "password_hash",        "name",
                       "surname",     "email",      "description",          "enabled",
                       "must_change_password", "password_changed_at", "failed_logins", "locked_until",
                       "extra",       "created_at", "last_login_at",        "updated_at"};
constexpr V user_groups[] = {"user_id", "group_id"};
constexpr V user_permissions[] = {"user_id", "permission_id"};
constexpr V user_settings[] = {"user_id", "key", "value", "updated_at"};
// The seq, kid and mac columns recur in alarm_events and annotation_events, and in chain_heads as
// well. Each of these three logs has its own chain_heads row in the catalogue.
constexpr V user_log[] = {"time", "user_id", "user_name", "client", "source", "event",
                          "message", "data", "seq", "kid", "mac"};
// One column list serves three catalogue rows, so a change here affects the userlog, alarms and
// annotations parts together.
constexpr V chain_heads[] = {"chain", "seq", "mac", "kid", "head_mac", "updated_at"};
constexpr V alarms[] = {"alarm_no", "alarm_id", "name", "deleted"};
constexpr V alarm_history[] = {"id",           "alarm_no",   "start_time", "ack_time", "ack_user",
                               "end_time",     "ack_required", "class_name", "priority", "message",
                               "extra_message", "value",     "tag_values"};
constexpr V alarm_events[] = {"seq",      "time",    "kind",          "history_id", "alarm_no",
                              "ack_required", "class_name", "priority", "message", "extra_message",
                              "value",    "tag_values", "ack_user",   "kid",        "mac"};
constexpr V notification_rules[] = {"rule_id", "origin", "data", "version", "changed_by", "changed_at"};
constexpr V trends[] = {"trend_no", "trend_id", "name", "deleted"};
constexpr V trend_values[] = {"time", "trend_no", "value", "quality"};
constexpr V annotations[] = {"id",         "version",   "time",       "end_time",  "type_id",
                             "type_name",  "title",     "text",       "trend_ids", "tag_ids",
                             "author",     "author_id", "source",     "created_at", "edited_at",
                             "edited_by",  "cancelled", "cancelled_at", "cancelled_by", "reason"};
constexpr V annotation_events[] = {"seq",      "time",      "kind",    "annotation_id", "version", "ann_time",
                                   "end_time", "type_id",   "type_name", "title",       "text",    "trend_ids",
                                   "tag_ids",  "source",    "user_name", "reason",      "kid",     "mac"};

// The first string identifies the row and the second is the table. They differ only for
// kvd_chain_heads, which appears three times: the suffix after "#" keeps the identifiers distinct,
// and the last field repeats it to name the chain, as in "kvd_chain_heads#alarm" with "alarm".
// Each chain row sits in the same part as its log; moving one of the two would let a backup of a
// single part hold a log without its chain head, or the reverse.
const SystemTableSpec catalogue[] = {
    {"kvd_runtime_meta", "kvd_runtime_meta", BackupPart::users, runtime_meta, std::nullopt},
    {"kvd_users", "kvd_users", BackupPart::users, users, std::nullopt},
    {"kvd_user_groups", "kvd_user_groups", BackupPart::users, user_groups, std::nullopt},
    {"kvd_user_permissions", "kvd_user_permissions", BackupPart::users, user_permissions, std::nullopt},
    {"kvd_user_settings", "kvd_user_settings", BackupPart::users, user_settings, std::nullopt},
    {"kvd_user_log", "kvd_user_log", BackupPart::userlog, user_log, std::nullopt},
    {"kvd_chain_heads#userlog", "kvd_chain_heads", BackupPart::userlog, chain_heads, "userlog"},
    {"kvd_alarms", "kvd_alarms", BackupPart::alarms, alarms, std::nullopt},
    {"kvd_alarm_history", "kvd_alarm_history", BackupPart::alarms, alarm_history, std::nullopt},
    {"kvd_alarm_events", "kvd_alarm_events", BackupPart::alarms, alarm_events, std::nullopt},
    {"kvd_chain_heads#alarm", "kvd_chain_heads", BackupPart::alarms, chain_heads, "alarm"},
    {"kvd_notification_rules", "kvd_notification_rules", BackupPart::rules, notification_rules, std::nullopt},
    {"kvd_trends", "kvd_trends", BackupPart::trends, trends, std::nullopt},
    {"kvd_trend_values", "kvd_trend_values", BackupPart::trends, trend_values, std::nullopt},
    {"kvd_annotations", "kvd_annotations", BackupPart::annotations, annotations, std::nullopt},
    {"kvd_annotation_events", "kvd_annotation_events", BackupPart::annotations, annotation_events, std::nullopt},
    {"kvd_chain_heads#annotation", "kvd_chain_heads", BackupPart::annotations, chain_heads, "annotation"},
};

}  // namespace

// The view covers a constant array of static storage, so callers may keep it, and every call gives
// the same rows in the same order, with the rows of one part next to each other.
std::span<const SystemTableSpec> system_tables() { return catalogue; }

}  // namespace kd::backup
