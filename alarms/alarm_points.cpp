// SPDX-License-Identifier: MIT
#include "alarms/alarm_points.h"

#include "device/veldrano.h"

namespace alarms {

namespace {

// Three-state bytes 0..6: 1 below the lower limit, 2 above the upper limit,
// 240 fault; code 0 (normal) is tested by no point.
constexpr int kBelow = 1, kAbove = 2, kFault = 240;

// Turns the unit's alarm bytes into boolean alarm reports: RunCheckThreshold walks this table in
// row order, tests each row with point_active and passes the result on. A three-state byte takes
// three rows, so byte 0 holding 2 makes only its kAbove row active, and 0 makes none of them
// active. Keys and alarm ids repeat, so neither identifies a row by itself. Keep kPointCount equal
// to the number of rows: a missing row would become a zero-filled point, active while byte 0 is 0.
const AlarmPoint kPoints[kPointCount] = {
    {0, kBelow, "ALARM0", "602415101", "输入电源故障告警", "A相交流电压告警低于下限"},
    {0, kAbove, "ALARM0", "602415101", "输入电源故障告警", "A相交流电压告警高于上限"},
    {0, kFault, "ALARM0", "602415101", "输入电源故障告警", "A相交流电压告警故障"},
    {1, kBelow, "ALARM1", "602415101", "输入电源故障告警", "B相交流电压告警低于下限"},
    {1, kAbove, "ALARM1", "602415101", "输入电源故障告警", "B相交流电压告警高于上限"},
    {1, kFault, "ALARM1", "602415101", "输入电源故障告警", "B相交流电压告警故障"},
    {2, kBelow, "ALARM2", "602415101", "输入电源故障告警", "C相交流电压告警低于下限"},
    {2, kAbove, "ALARM2", "602415101", "输入电源故障告警", "C相交流电压告警高于上限"},
    {2, kFault, "ALARM2", "602415101", "输入电源故障告警", "C相交流电压告警故障"},
    {3, kBelow, "ALARM3", "602415101", "输入电源故障告警", "A相交流电流告警低于下限"},
    {3, kAbove, "ALARM3", "602415101", "输入电源故障告警", "A相交流电流告警高于上限"},
    {3, kFault, "ALARM3", "602415101", "输入电源故障告警", "A相交流电流告警故障"},
    {4, kBelow, "ALARM4", "602415101", "输入电源故障告警", "B相交流电流告警低于下限"},
    {4, kAbove, "ALARM4", "602415101", "输入电源故障告警", "B相交流电流告警高于上限"},
    {4, kFault, "ALARM4", "602415101", "输入电源故障告警", "B相交流电流告警故障"},
    // The unit's phase C current shares the key of phase B.
    {5, kBelow, "ALARM4", "602415101", "输入电源故障告警", "C相交流电流告警低于下限"},
    {5, kAbove, "ALARM4", "602415101", "输入电源故障告警", "C相交流电流告警高于上限"},
    {5, kFault, "ALARM4", "602415101", "输入电源故障告警", "C相交流电流告警故障"},
    {6, kBelow, "ALARM6", "602243003", "回风温度告警", "其他告警低于下限"},
    {6, kAbove, "ALARM6", "602243003", "回风温度告警", "其他告警高于上限"},
    {6, kFault, "ALARM6", "602243003", "回风温度告警", "其他告警故障"},
    // Two-state bytes: any value but 0 is an alarm.
    {8, kNonZero, "ALARM8", "602432001", "过滤网保护告警", "其他告警"},
    {12, kNonZero, "ALARM10", "602230E03", "压缩机排气压力高", "高压保护告警"},
    {13, kNonZero, "ALARM0", "602230D01", "压缩机吸气压力低", "低压保护告警"},
    {14, kNonZero, "ALARM1", "602230E03", "排气温度保护告警", "其他告警"},
    {24, kNonZero, "ALARM1", "602415101", "相序错误", "其他告警"},
    {25, kNonZero, "ALARM2", "602415101", "缺相保护", "其他告警"},
};

}  // namespace

}  // namespace alarms

// Inactive points are reported as well as active ones, so CheckThresholdBool also sees an alarm go
// away.
void VELDRANO::RunCheckThreshold()
{
    // Other modes leave before point_seq moves.
    if (b_mode_ != 1) return;
    for (const alarms::AlarmPoint& p : alarms::kPoints) {
        const bool active = alarms::point_active(p, record.alarms[p.alarm_byte]);
        // The index is taken before the increment, and point_seq is not reset here: a pass that
        // starts at 0 uses 0 to 26 and the next begins at 27. The cast wraps 65535 to 0.
        const unsigned short index = point_seq;
        point_seq = static_cast<std::uint16_t>(point_seq + 1);
        CheckThresholdBool(1, p.key, p.alarm_id, p.text, p.detail, active, index);
    }
}
