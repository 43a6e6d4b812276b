<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>SessionError</name>
    <message>
        <source>The code is wrong or incomplete.</source>
        <translation>The code is wrong or incomplete.</translation>
    </message>
    <message>
        <source>The code has expired; get a new one.</source>
        <translation>The code has expired; get a new one.</translation>
    </message>
    <message>
        <source>This code has already been used.</source>
        <translation>This code has already been used.</translation>
    </message>
    <message>
        <source>The two app versions are not compatible.</source>
        <translation>The two app versions are not compatible.</translation>
    </message>
    <message>
        <source>The other side did not answer in time.</source>
        <translation>The other side did not answer in time.</translation>
    </message>
    <message>
        <source>A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or give the answer code to the host.</source>
        <translation>A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or give the answer code to the host.</translation>
    </message>
    <message>
        <source>The host rejected the request.</source>
        <translation>The host rejected the request.</translation>
    </message>
    <message>
        <source>The host is in another session.</source>
        <translation>The host is in another session.</translation>
    </message>
    <message>
        <source>The other side does not match the code; it may have been tampered with.</source>
        <translation>The other side does not match the code; it may have been tampered with.</translation>
    </message>
    <message>
        <source>The connection was lost.</source>
        <translation>The connection was lost.</translation>
    </message>
    <message>
        <source>The other side declined the file.</source>
        <translation>The other side declined the file.</translation>
    </message>
    <message>
        <source>The file is larger than the allowed size.</source>
        <translation>The file is larger than the allowed size.</translation>
    </message>
    <message>
        <source>The file arrived damaged and was discarded.</source>
        <translation>The file arrived damaged and was discarded.</translation>
    </message>
    <message>
        <source>The file name is not allowed.</source>
        <translation>The file name is not allowed.</translation>
    </message>
    <message>
        <source>File transfer is not allowed in this session.</source>
        <translation>File transfer is not allowed in this session.</translation>
    </message>
    <message>
        <source>The transfer was cancelled.</source>
        <translation>The transfer was cancelled.</translation>
    </message>
    <message>
        <source>The file could not be read or saved.</source>
        <translation>The file could not be read or saved.</translation>
    </message>
    <message>
        <source>The file transfer failed.</source>
        <translation>The file transfer failed.</translation>
    </message>
    <message>
        <source>An internal error occurred.</source>
        <translation>An internal error occurred.</translation>
    </message>
    <message>
        <source>Unknown error (%1)</source>
        <translation>Unknown error (%1)</translation>
    </message>
</context>
<context>
    <name>PasswordError</name>
    <message>
        <source>Use at least %1 characters.</source>
        <translation>Use at least %1 characters.</translation>
    </message>
    <message>
        <source>The password could not be saved.</source>
        <translation>The password could not be saved.</translation>
    </message>
</context>
<context>
    <name>FileSize</name>
    <message>
        <source>%1 B</source>
        <translation>%1 B</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
</context>
<context>
    <name>HomeScreen</name>
    <message>
        <source>Varnik</source>
        <translation>Varnik</translation>
    </message>
    <message>
        <source>Share my screen</source>
        <translation>Share my screen</translation>
    </message>
    <message>
        <source>Create an invite code and send it to the other side.</source>
        <translation>Create an invite code and send it to the other side.</translation>
    </message>
    <message>
        <source>Connect to another device</source>
        <translation>Connect to another device</translation>
    </message>
    <message>
        <source>Enter the invite code the other side sent you.</source>
        <translation>Enter the invite code the other side sent you.</translation>
    </message>
    <message>
        <source>Core is unavailable.</source>
        <translation>Core is unavailable.</translation>
    </message>
    <message>
        <source>Core version: %1</source>
        <translation>Core version: %1</translation>
    </message>
</context>
<context>
    <name>HostScreen</name>
    <message>
        <source>Share the clipboard</source>
        <translation>Share the clipboard</translation>
    </message>
    <message>
        <source>Allow file transfers</source>
        <translation>Allow file transfers</translation>
    </message>
    <message>
        <source>Share screen</source>
        <translation>Share screen</translation>
    </message>
    <message>
        <source>Preparing…</source>
        <translation>Preparing…</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.</source>
        <translation>Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.</translation>
    </message>
    <message>
        <source>Invite code</source>
        <translation>Invite code</translation>
    </message>
    <message>
        <source>Send this code to the viewer. It works once and expires in a few minutes.</source>
        <translation>Send this code to the viewer. It works once and expires in a few minutes.</translation>
    </message>
    <message>
        <source>Waiting for the viewer to connect…</source>
        <translation>Waiting for the viewer to connect…</translation>
    </message>
    <message>
        <source>If Windows asks about the firewall, choose &quot;Allow access&quot;.</source>
        <translation>If Windows asks about the firewall, choose &quot;Allow access&quot;.</translation>
    </message>
    <message>
        <source>Viewer answer code (optional)</source>
        <translation>Viewer answer code (optional)</translation>
    </message>
    <message>
        <source>If the connection does not start, enter the viewer&apos;s answer code here.</source>
        <translation>If the connection does not start, enter the viewer&apos;s answer code here.</translation>
    </message>
    <message>
        <source>Submit answer code</source>
        <translation>Submit answer code</translation>
    </message>
    <message>
        <source>The answer code was not accepted: </source>
        <translation>The answer code was not accepted: </translation>
    </message>
    <message>
        <source>Connection request</source>
        <translation>Connection request</translation>
    </message>
    <message>
        <source>&quot;%1&quot; wants to see your screen.</source>
        <translation>&quot;%1&quot; wants to see your screen.</translation>
    </message>
    <message>
        <source>Allow mouse and keyboard control</source>
        <translation>Allow mouse and keyboard control</translation>
    </message>
    <message>
        <source>Share my screen now</source>
        <translation>Share my screen now</translation>
    </message>
    <message>
        <source>Share sound</source>
        <translation>Share sound</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>Reject</translation>
    </message>
    <message>
        <source>Approve</source>
        <translation>Approve</translation>
    </message>
    <message>
        <source>Connected to &quot;%1&quot;</source>
        <translation>Connected to &quot;%1&quot;</translation>
    </message>
    <message>
        <source>Stop Sharing</source>
        <translation>Stop Sharing</translation>
    </message>
    <message>
        <source>Share Screen</source>
        <translation>Share Screen</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>End session</translation>
    </message>
    <message>
        <source>Varnik is sharing your screen</source>
        <translation>Varnik is sharing your screen</translation>
    </message>
    <message>
        <source>Time left to decide: %1</source>
        <translation>Time left to decide: %1</translation>
    </message>
    <message>
        <source>New code</source>
        <translation>New code</translation>
    </message>
    <message>
        <source>Send this code to the viewer. It works once and expires in %1.</source>
        <translation>Send this code to the viewer. It works once and expires in %1.</translation>
    </message>
</context>
<context>
    <name>ConnectScreen</name>
    <message>
        <source>Share the clipboard</source>
        <translation>Share the clipboard</translation>
    </message>
    <message>
        <source>Allow file transfers</source>
        <translation>Allow file transfers</translation>
    </message>
    <message>
        <source>Connect to another device</source>
        <translation>Connect to another device</translation>
    </message>
    <message>
        <source>Paste the code the host sent you.</source>
        <translation>Paste the code the host sent you.</translation>
    </message>
    <message>
        <source>Invite code</source>
        <translation>Invite code</translation>
    </message>
    <message>
        <source>Host password (optional)</source>
        <translation>Host password (optional)</translation>
    </message>
    <message>
        <source>Only needed if the host turned on unattended access.</source>
        <translation>Only needed if the host turned on unattended access.</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Preparing…</source>
        <translation>Preparing…</translation>
    </message>
    <message>
        <source>Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.</source>
        <translation>Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>Your answer code</source>
        <translation>Your answer code</translation>
    </message>
    <message>
        <source>If the connection does not start, send this code to the host.</source>
        <translation>If the connection does not start, send this code to the host.</translation>
    </message>
    <message>
        <source>Waiting for the host to approve…</source>
        <translation>Waiting for the host to approve…</translation>
    </message>
    <message>
        <source>Connected to &quot;%1&quot;</source>
        <translation>Connected to &quot;%1&quot;</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>End session</translation>
    </message>
    <message>
        <source>Paste the invite code first.</source>
        <translation>Paste the invite code first.</translation>
    </message>
    <message>
        <source>Looking for the host…</source>
        <translation>Looking for the host…</translation>
    </message>
    <message>
        <source>The host has %1 left to answer.</source>
        <translation>The host has %1 left to answer.</translation>
    </message>
    <message>
        <source>The host stopped sharing</source>
        <translation>The host stopped sharing</translation>
    </message>
    <message>
        <source>The host has not shared its screen yet.</source>
        <translation>The host has not shared its screen yet.</translation>
    </message>
</context>
<context>
    <name>SessionEndedView</name>
    <message>
        <source>The session has ended.</source>
        <translation>The session has ended.</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Back</translation>
    </message>
</context>
<context>
    <name>CodeCard</name>
    <message>
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>Copied</translation>
    </message>
</context>
<context>
    <name>SasCard</name>
    <message>
        <source>Verification code</source>
        <translation>Verification code</translation>
    </message>
    <message>
        <source>This number must be identical on both devices. If it differs, reject.</source>
        <translation>This number must be identical on both devices. If it differs, reject.</translation>
    </message>
</context>
<context>
    <name>SharingBanner</name>
    <message>
        <source>Your screen is being shared</source>
        <translation>Your screen is being shared</translation>
    </message>
    <message>
        <source>With &quot;%1&quot;, sound included.</source>
        <translation>With &quot;%1&quot;, sound included.</translation>
    </message>
    <message>
        <source>With &quot;%1&quot;, without sound.</source>
        <translation>With &quot;%1&quot;, without sound.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; can control your mouse and keyboard.</source>
        <translation>&quot;%1&quot; can control your mouse and keyboard.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; cannot control your mouse and keyboard.</source>
        <translation>&quot;%1&quot; cannot control your mouse and keyboard.</translation>
    </message>
</context>
<context>
    <name>PeerSilenceBanner</name>
    <message>
        <source>The connection is unstable: nothing received for %1 s.</source>
        <translation>The connection is unstable: nothing received for %1 s.</translation>
    </message>
</context>
<context>
    <name>ChatPanel</name>
    <message>
        <source>Short message…</source>
        <translation>Short message…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>You</source>
        <translation>You</translation>
    </message>
</context>
<context>
    <name>UnattendedCard</name>
    <message>
        <source>Unattended access</source>
        <translation>Unattended access</translation>
    </message>
    <message>
        <source>A viewer who knows this password can connect without your approval. Keep it secret.</source>
        <translation>A viewer who knows this password can connect without your approval. Keep it secret.</translation>
    </message>
    <message>
        <source>Unattended access is on.</source>
        <translation>Unattended access is on.</translation>
    </message>
    <message>
        <source>Unattended access is off.</source>
        <translation>Unattended access is off.</translation>
    </message>
    <message>
        <source>New password</source>
        <translation>New password</translation>
    </message>
    <message>
        <source>Save password</source>
        <translation>Save password</translation>
    </message>
    <message>
        <source>Turn off</source>
        <translation>Turn off</translation>
    </message>
</context>
<context>
    <name>MonitorPicker</name>
    <message>
        <source>Screen %1 (%2×%3)</source>
        <translation>Screen %1 (%2×%3)</translation>
    </message>
    <message>
        <source>, main</source>
        <translation>, main</translation>
    </message>
    <message>
        <source>Shared screen</source>
        <translation>Shared screen</translation>
    </message>
</context>
<context>
    <name>FileTransferPanel</name>
    <message>
        <source>Waiting for the other side…</source>
        <translation>Waiting for the other side…</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 of %2</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>Saved to %1</source>
        <translation>Saved to %1</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>Files</translation>
    </message>
    <message>
        <source>Send file</source>
        <translation>Send file</translation>
    </message>
    <message>
        <source>File</source>
        <translation>File</translation>
    </message>
    <message>
        <source>Decline</source>
        <translation>Decline</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>Accept</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>Dismiss</translation>
    </message>
    <message>
        <source>&quot;%1&quot; wants to send you &quot;%2&quot; (%3).</source>
        <translation>&quot;%1&quot; wants to send you &quot;%2&quot; (%3).</translation>
    </message>
    <message>
        <source>Open containing folder</source>
        <translation>Open containing folder</translation>
    </message>
</context>
<context>
    <name>SessionEnd</name>
    <message>
        <source>Your invite code expired before anyone connected.</source>
        <translation>Your invite code expired before anyone connected.</translation>
    </message>
    <message>
        <source>A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or a home connection.</source>
        <translation>A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or a home connection.</translation>
    </message>
    <message>
        <source>The host did not answer. The code may have been used already, or the host closed Varnik or cannot be reached from this network. Ask the host for a new code.</source>
        <translation>The host did not answer. The code may have been used already, or the host closed Varnik or cannot be reached from this network. Ask the host for a new code.</translation>
    </message>
    <message>
        <source>You declined.</source>
        <translation>You declined.</translation>
    </message>
    <message>
        <source>You did not answer in time, so the request was declined.</source>
        <translation>You did not answer in time, so the request was declined.</translation>
    </message>
    <message>
        <source>The host did not answer the request in time.</source>
        <translation>The host did not answer the request in time.</translation>
    </message>
    <message>
        <source>The viewer withdrew the request or lost the connection.</source>
        <translation>The viewer withdrew the request or lost the connection.</translation>
    </message>
</context>
<context>
    <name>Main</name>
    <message>
        <source>Varnik</source>
        <translation>Varnik</translation>
    </message>
</context>
<context>
    <name>SharingChips</name>
    <message>
        <source>Clipboard shared</source>
        <translation>Clipboard shared</translation>
    </message>
    <message>
        <source>File transfers on</source>
        <translation>File transfers on</translation>
    </message>
</context>
<context>
    <name>GrantChip</name>
    <message>
        <source>The viewer has control</source>
        <translation>The viewer has control</translation>
    </message>
    <message>
        <source>You have control</source>
        <translation>You have control</translation>
    </message>
    <message>
        <source>View only</source>
        <translation>View only</translation>
    </message>
</context>
<context>
    <name>FileDropArea</name>
    <message>
        <source>Drop files here to send them to the host.</source>
        <translation>Drop files here to send them to the host.</translation>
    </message>
</context>
<context>
    <name>RemoteScreen</name>
    <message>
        <source>Fit to window</source>
        <translation>Fit to window</translation>
    </message>
    <message>
        <source>Actual size</source>
        <translation>Actual size</translation>
    </message>
    <message>
        <source>Send Ctrl+Alt+Del to the host</source>
        <translation>Send Ctrl+Alt+Del to the host</translation>
    </message>
    <message>
        <source>Mute</source>
        <translation>Mute</translation>
    </message>
    <message>
        <source>Unmute</source>
        <translation>Unmute</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>Files</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>End session</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>Leave full screen</source>
        <translation>Leave full screen</translation>
    </message>
    <message>
        <source>More</source>
        <translation>More</translation>
    </message>
</context>
</TS>
