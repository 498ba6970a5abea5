<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>quillmere::DesktopNotifier</name>
    <message>
        <source>Quillmere: %1</source>
        <translation>Quillmere: %1</translation>
    </message>
    <message numerus="yes">
        <source>Quillmere: %n 条新消息</source>
        <translation>
            <numerusform>Quillmere: %n new message</numerusform>
            <numerusform>Quillmere: %n new messages</numerusform>
        </translation>
    </message>
    <message>
        <source>显示窗口</source>
        <translation>Show Window</translation>
    </message>
</context>
<context>
    <name>quillmere::HistoryExport</name>
    <message>
        <source>无法写入 %1：%2</source>
        <translation>cannot write %1: %2</translation>
    </message>
    <message>
        <source>导出已取消</source>
        <translation>the export was cancelled</translation>
    </message>
    <message>
        <source>无法打开历史记录</source>
        <translation>cannot open the history</translation>
    </message>
</context>
<context>
    <name>quillmere::HistoryModel</name>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>发送者</source>
        <translation>Sender</translation>
    </message>
    <message>
        <source>方法</source>
        <translation>Method</translation>
    </message>
    <message>
        <source>协议</source>
        <translation>Scheme</translation>
    </message>
    <message>
        <source>消息</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>无法打开历史记录</source>
        <translation>cannot open the history</translation>
    </message>
</context>
<context>
    <name>quillmere::HistoryWindow</name>
    <message>
        <source>历史记录 - Quillmere</source>
        <translation>History - Quillmere</translation>
    </message>
    <message>
        <source>搜索消息</source>
        <translation>Search messages</translation>
    </message>
    <message>
        <source>全部方法</source>
        <translation>All methods</translation>
    </message>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>导出…</source>
        <translation>Export…</translation>
    </message>
    <message>
        <source>无法读取历史记录：%1</source>
        <translation>Cannot read the history: %1</translation>
    </message>
    <message>
        <source>正在读取…</source>
        <translation>Reading…</translation>
    </message>
    <message numerus="yes">
        <source>共 %n 条消息</source>
        <translation>
            <numerusform>%n message</numerusform>
            <numerusform>%n messages</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>已显示最新的 %n 条消息，向下滚动显示更多</source>
        <translation>
            <numerusform>Showing the newest %n message; scroll down for more</numerusform>
            <numerusform>Showing the newest %n messages; scroll down for more</numerusform>
        </translation>
    </message>
    <message>
        <source>CSV 文件 (*.csv)</source>
        <translation>CSV files (*.csv)</translation>
    </message>
    <message>
        <source>JSON Lines 文件 (*.jsonl)</source>
        <translation>JSON Lines files (*.jsonl)</translation>
    </message>
    <message>
        <source>导出历史记录</source>
        <translation>Export History</translation>
    </message>
    <message>
        <source>正在导出…</source>
        <translation>Exporting…</translation>
    </message>
    <message numerus="yes">
        <source>正在导出… %n 条</source>
        <translation>
            <numerusform>Exporting… %n message</numerusform>
            <numerusform>Exporting… %n messages</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>已导出 %n 条到 %1</source>
        <translation>
            <numerusform>Exported %n message to %1</numerusform>
            <numerusform>Exported %n messages to %1</numerusform>
        </translation>
    </message>
    <message>
        <source>导出失败：%1</source>
        <translation>Export failed: %1</translation>
    </message>
</context>
<context>
    <name>quillmere::OutputList</name>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>清空</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>历史记录…</source>
        <translation>History…</translation>
    </message>
</context>
<context>
    <name>quillmere::TrayIcon</name>
    <message>
        <source>显示窗口</source>
        <translation>Show Window</translation>
    </message>
    <message>
        <source>启动</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>历史记录…</source>
        <translation>History…</translation>
    </message>
    <message>
        <source>新消息通知</source>
        <translation>Notifications</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>正在服务：%1</source>
        <translation>Serving at %1</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message numerus="yes">
        <source>%n 条未读消息</source>
        <translation>
            <numerusform>%n unread message</numerusform>
            <numerusform>%n unread messages</numerusform>
        </translation>
    </message>
</context>
</TS>
