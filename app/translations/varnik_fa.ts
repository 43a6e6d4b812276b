<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa" sourcelanguage="en">
<context>
    <name>SessionError</name>
    <message>
        <source>The code is wrong or incomplete.</source>
        <translation>کد نادرست یا ناقص است.</translation>
    </message>
    <message>
        <source>The code has expired; get a new one.</source>
        <translation>کد منقضی شده است؛ کد تازه بگیرید.</translation>
    </message>
    <message>
        <source>This code has already been used.</source>
        <translation>این کد قبلاً استفاده شده است.</translation>
    </message>
    <message>
        <source>The two app versions are not compatible.</source>
        <translation>نسخه‌ی برنامه‌ی دو طرف سازگار نیست.</translation>
    </message>
    <message>
        <source>The other side did not answer in time.</source>
        <translation>طرف مقابل در زمان مقرر پاسخ نداد.</translation>
    </message>
    <message>
        <source>A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or give the answer code to the host.</source>
        <translation>اتصال مستقیم در این شبکه ممکن نیست. از یک شبکه‌ی مجازی (مانند Radmin VPN) استفاده کنید یا کد پاسخ را به میزبان بدهید.</translation>
    </message>
    <message>
        <source>The host rejected the request.</source>
        <translation>میزبان درخواست را رد کرد.</translation>
    </message>
    <message>
        <source>The host is in another session.</source>
        <translation>میزبان در نشست دیگری است.</translation>
    </message>
    <message>
        <source>The other side does not match the code; it may have been tampered with.</source>
        <translation>هویت طرف مقابل با کد نمی‌خواند؛ احتمال دستکاری.</translation>
    </message>
    <message>
        <source>The connection was lost.</source>
        <translation>اتصال قطع شد.</translation>
    </message>
    <message>
        <source>The other side declined the file.</source>
        <translation>طرف مقابل فایل را نپذیرفت.</translation>
    </message>
    <message>
        <source>The file is larger than the allowed size.</source>
        <translation>حجم فایل از حد مجاز بیشتر است.</translation>
    </message>
    <message>
        <source>The file arrived damaged and was discarded.</source>
        <translation>فایل خراب رسید و دور ریخته شد.</translation>
    </message>
    <message>
        <source>The file name is not allowed.</source>
        <translation>نام فایل مجاز نیست.</translation>
    </message>
    <message>
        <source>File transfer is not allowed in this session.</source>
        <translation>ارسال فایل در این نشست مجاز نیست.</translation>
    </message>
    <message>
        <source>The transfer was cancelled.</source>
        <translation>انتقال لغو شد.</translation>
    </message>
    <message>
        <source>The file could not be read or saved.</source>
        <translation>فایل خوانده یا ذخیره نشد.</translation>
    </message>
    <message>
        <source>The file transfer failed.</source>
        <translation>انتقال فایل ناموفق بود.</translation>
    </message>
    <message>
        <source>An internal error occurred.</source>
        <translation>خطای داخلی رخ داد.</translation>
    </message>
    <message>
        <source>Unknown error (%1)</source>
        <translation>خطای ناشناخته (%1)</translation>
    </message>
</context>
<context>
    <name>PasswordError</name>
    <message>
        <source>Use at least %1 characters.</source>
        <translation>حداقل %1 نویسه وارد کنید.</translation>
    </message>
    <message>
        <source>The password could not be saved.</source>
        <translation>رمز ذخیره نشد.</translation>
    </message>
</context>
<context>
    <name>FileSize</name>
    <message>
        <source>%1 B</source>
        <translation>%1 بایت</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 کیلوبایت</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 مگابایت</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 گیگابایت</translation>
    </message>
</context>
<context>
    <name>HomeScreen</name>
    <message>
        <source>Varnik</source>
        <translation>وارنیک</translation>
    </message>
    <message>
        <source>Share my screen</source>
        <translation>اشتراک صفحه‌ی من</translation>
    </message>
    <message>
        <source>Create an invite code and send it to the other side.</source>
        <translation>یک کد دعوت بسازید و برای طرف مقابل بفرستید.</translation>
    </message>
    <message>
        <source>Connect to another device</source>
        <translation>اتصال به دستگاهی دیگر</translation>
    </message>
    <message>
        <source>Enter the invite code the other side sent you.</source>
        <translation>کد دعوتی را که طرف مقابل فرستاده وارد کنید.</translation>
    </message>
    <message>
        <source>Core is unavailable.</source>
        <translation>هسته در دسترس نیست.</translation>
    </message>
    <message>
        <source>Core version: %1</source>
        <translation>نسخه‌ی هسته: %1</translation>
    </message>
</context>
<context>
    <name>HostScreen</name>
    <message>
        <source>Share the clipboard</source>
        <translation>اشتراک کلیپ‌بورد</translation>
    </message>
    <message>
        <source>Allow file transfers</source>
        <translation>اجازه‌ی انتقال فایل</translation>
    </message>
    <message>
        <source>Share screen</source>
        <translation>اشتراک صفحه</translation>
    </message>
    <message>
        <source>Preparing…</source>
        <translation>در حال آماده‌سازی…</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>در حال اتصال…</translation>
    </message>
    <message>
        <source>Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.</source>
        <translation>شبکه‌ی شما سخت‌گیر است (مانند اینترنت همراه)، پس اتصال مستقیم احتمالاً برقرار نمی‌شود. از یک شبکه‌ی مجازی (مانند Radmin VPN) یا اینترنت خانگی استفاده کنید.</translation>
    </message>
    <message>
        <source>Invite code</source>
        <translation>کد دعوت</translation>
    </message>
    <message>
        <source>Send this code to the viewer. It works once and expires in a few minutes.</source>
        <translation>این کد را برای بیننده بفرستید. فقط یک بار و تا چند دقیقه معتبر است.</translation>
    </message>
    <message>
        <source>Waiting for the viewer to connect…</source>
        <translation>در انتظار اتصال بیننده…</translation>
    </message>
    <message>
        <source>If Windows asks about the firewall, choose &quot;Allow access&quot;.</source>
        <translation>اگر ویندوز درباره‌ی فایروال پرسید، گزینه‌ی «Allow access» را بزنید.</translation>
    </message>
    <message>
        <source>Viewer answer code (optional)</source>
        <translation>کد پاسخ بیننده (اختیاری)</translation>
    </message>
    <message>
        <source>If the connection does not start, enter the viewer&apos;s answer code here.</source>
        <translation>اگر اتصال برقرار نشد، کد پاسخ بیننده را اینجا وارد کنید.</translation>
    </message>
    <message>
        <source>Submit answer code</source>
        <translation>ثبت کد پاسخ</translation>
    </message>
    <message>
        <source>The answer code was not accepted: </source>
        <translation>کد پاسخ پذیرفته نشد: </translation>
    </message>
    <message>
        <source>Connection request</source>
        <translation>درخواست اتصال</translation>
    </message>
    <message>
        <source>&quot;%1&quot; wants to see your screen.</source>
        <translation>‏«%1» می‌خواهد صفحه‌ی شما را ببیند.</translation>
    </message>
    <message>
        <source>Allow mouse and keyboard control</source>
        <translation>اجازه‌ی کنترل ماوس و کیبورد</translation>
    </message>
    <message>
        <source>Share my screen now</source>
        <translation>همین حالا صفحه‌ام را به اشتراک بگذار</translation>
    </message>
    <message>
        <source>Share sound</source>
        <translation>اشتراک صدا</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>رد</translation>
    </message>
    <message>
        <source>Approve</source>
        <translation>قبول</translation>
    </message>
    <message>
        <source>Connected to &quot;%1&quot;</source>
        <translation>متصل به «%1»</translation>
    </message>
    <message>
        <source>Stop Sharing</source>
        <translation>توقف اشتراک‌گذاری</translation>
    </message>
    <message>
        <source>Share Screen</source>
        <translation>اشتراک‌گذاری صفحه</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>پایان نشست</translation>
    </message>
    <message>
        <source>Varnik is sharing your screen</source>
        <translation>وارنیک در حال اشتراک صفحه</translation>
    </message>
    <message>
        <source>Time left to decide: %1</source>
        <translation>زمان باقی‌مانده برای تصمیم: %1</translation>
    </message>
    <message>
        <source>New code</source>
        <translation>کد تازه</translation>
    </message>
    <message>
        <source>Send this code to the viewer. It works once and expires in %1.</source>
        <translation>این کد را برای بیننده بفرستید. فقط یک بار و تا %1 دیگر معتبر است.</translation>
    </message>
</context>
<context>
    <name>ConnectScreen</name>
    <message>
        <source>Share the clipboard</source>
        <translation>اشتراک کلیپ‌بورد</translation>
    </message>
    <message>
        <source>Allow file transfers</source>
        <translation>اجازه‌ی انتقال فایل</translation>
    </message>
    <message>
        <source>Connect to another device</source>
        <translation>اتصال به دستگاهی دیگر</translation>
    </message>
    <message>
        <source>Paste the code the host sent you.</source>
        <translation>کدی که میزبان فرستاده را اینجا بچسبانید.</translation>
    </message>
    <message>
        <source>Invite code</source>
        <translation>کد دعوت</translation>
    </message>
    <message>
        <source>Host password (optional)</source>
        <translation>رمز میزبان (اختیاری)</translation>
    </message>
    <message>
        <source>Only needed if the host turned on unattended access.</source>
        <translation>فقط وقتی لازم است که میزبان دسترسی بدون حضور را روشن کرده باشد.</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>اتصال</translation>
    </message>
    <message>
        <source>Preparing…</source>
        <translation>در حال آماده‌سازی…</translation>
    </message>
    <message>
        <source>Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.</source>
        <translation>شبکه‌ی شما سخت‌گیر است (مانند اینترنت همراه)، پس اتصال مستقیم احتمالاً برقرار نمی‌شود. از یک شبکه‌ی مجازی (مانند Radmin VPN) یا اینترنت خانگی استفاده کنید.</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>در حال اتصال…</translation>
    </message>
    <message>
        <source>Your answer code</source>
        <translation>کد پاسخ شما</translation>
    </message>
    <message>
        <source>If the connection does not start, send this code to the host.</source>
        <translation>اگر اتصال برقرار نشد، این کد را برای میزبان بفرستید.</translation>
    </message>
    <message>
        <source>Waiting for the host to approve…</source>
        <translation>منتظر تأیید میزبان…</translation>
    </message>
    <message>
        <source>Connected to &quot;%1&quot;</source>
        <translation>متصل به «%1»</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>پایان نشست</translation>
    </message>
    <message>
        <source>Paste the invite code first.</source>
        <translation>اول کد دعوت را بچسبانید.</translation>
    </message>
    <message>
        <source>Looking for the host…</source>
        <translation>در جست‌وجوی میزبان…</translation>
    </message>
    <message>
        <source>The host has %1 left to answer.</source>
        <translation>میزبان %1 دیگر برای پاسخ فرصت دارد.</translation>
    </message>
    <message>
        <source>The host stopped sharing</source>
        <translation>میزبان اشتراک صفحه را متوقف کرد</translation>
    </message>
    <message>
        <source>The host has not shared its screen yet.</source>
        <translation>میزبان هنوز صفحه‌اش را به اشتراک نگذاشته است.</translation>
    </message>
</context>
<context>
    <name>SessionEndedView</name>
    <message>
        <source>The session has ended.</source>
        <translation>نشست پایان یافت.</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>بازگشت</translation>
    </message>
</context>
<context>
    <name>CodeCard</name>
    <message>
        <source>Copy</source>
        <translation>کپی</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>کپی شد</translation>
    </message>
</context>
<context>
    <name>SasCard</name>
    <message>
        <source>Verification code</source>
        <translation>کد تأیید</translation>
    </message>
    <message>
        <source>This number must be identical on both devices. If it differs, reject.</source>
        <translation>این عدد باید روی هر دو دستگاه یکسان باشد. اگر فرق دارد، رد کنید.</translation>
    </message>
</context>
<context>
    <name>SharingBanner</name>
    <message>
        <source>Your screen is being shared</source>
        <translation>صفحه‌ی شما در حال اشتراک است</translation>
    </message>
    <message>
        <source>With &quot;%1&quot;, sound included.</source>
        <translation>با «%1»، همراه با صدا.</translation>
    </message>
    <message>
        <source>With &quot;%1&quot;, without sound.</source>
        <translation>با «%1»، بدون صدا.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; can control your mouse and keyboard.</source>
        <translation>‏«%1» می‌تواند ماوس و کیبورد شما را کنترل کند.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; cannot control your mouse and keyboard.</source>
        <translation>‏«%1» نمی‌تواند ماوس و کیبورد شما را کنترل کند.</translation>
    </message>
</context>
<context>
    <name>PeerSilenceBanner</name>
    <message>
        <source>The connection is unstable: nothing received for %1 s.</source>
        <translation>اتصال ناپایدار است: %1 ثانیه است که چیزی دریافت نشده.</translation>
    </message>
</context>
<context>
    <name>ChatPanel</name>
    <message>
        <source>Short message…</source>
        <translation>پیام کوتاه…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>ارسال</translation>
    </message>
    <message>
        <source>You</source>
        <translation>شما</translation>
    </message>
</context>
<context>
    <name>UnattendedCard</name>
    <message>
        <source>Unattended access</source>
        <translation>دسترسی بدون حضور</translation>
    </message>
    <message>
        <source>A viewer who knows this password can connect without your approval. Keep it secret.</source>
        <translation>بیننده‌ای که این رمز را بداند بدون تأیید شما وصل می‌شود. آن را محرمانه نگه دارید.</translation>
    </message>
    <message>
        <source>Unattended access is on.</source>
        <translation>دسترسی بدون حضور روشن است.</translation>
    </message>
    <message>
        <source>Unattended access is off.</source>
        <translation>دسترسی بدون حضور خاموش است.</translation>
    </message>
    <message>
        <source>New password</source>
        <translation>رمز جدید</translation>
    </message>
    <message>
        <source>Save password</source>
        <translation>ذخیره‌ی رمز</translation>
    </message>
    <message>
        <source>Turn off</source>
        <translation>خاموش کردن</translation>
    </message>
</context>
<context>
    <name>MonitorPicker</name>
    <message>
        <source>Screen %1 (%2×%3)</source>
        <translation>صفحه‌ی %1 (%2×%3)</translation>
    </message>
    <message>
        <source>, main</source>
        <translation>، اصلی</translation>
    </message>
    <message>
        <source>Shared screen</source>
        <translation>صفحه‌ی اشتراک</translation>
    </message>
</context>
<context>
    <name>FileTransferPanel</name>
    <message>
        <source>Waiting for the other side…</source>
        <translation>در انتظار پاسخ طرف مقابل…</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>‏%1 از %2</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>ارسال شد</translation>
    </message>
    <message>
        <source>Saved to %1</source>
        <translation>ذخیره شد در %1</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>فایل‌ها</translation>
    </message>
    <message>
        <source>Send file</source>
        <translation>ارسال فایل</translation>
    </message>
    <message>
        <source>File</source>
        <translation>فایل</translation>
    </message>
    <message>
        <source>Decline</source>
        <translation>رد کردن</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>پذیرفتن</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>انصراف</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>&quot;%1&quot; wants to send you &quot;%2&quot; (%3).</source>
        <translation>‏«%1» می‌خواهد فایل «%2» (%3) را برایتان بفرستد.</translation>
    </message>
    <message>
        <source>Open containing folder</source>
        <translation>باز کردن پوشه</translation>
    </message>
</context>
<context>
    <name>SessionEnd</name>
    <message>
        <source>Your invite code expired before anyone connected.</source>
        <translation>کد دعوت شما پیش از آنکه کسی وصل شود منقضی شد.</translation>
    </message>
    <message>
        <source>A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or a home connection.</source>
        <translation>اتصال مستقیم در این شبکه ممکن نیست. از یک شبکه‌ی مجازی (مانند Radmin VPN) یا اینترنت خانگی استفاده کنید.</translation>
    </message>
    <message>
        <source>The host did not answer. The code may have been used already, or the host closed Varnik or cannot be reached from this network. Ask the host for a new code.</source>
        <translation>میزبان پاسخ نداد. شاید این کد قبلاً استفاده شده باشد، یا میزبان وارنیک را بسته است یا از این شبکه در دسترس نیست. از میزبان کد تازه بخواهید.</translation>
    </message>
    <message>
        <source>You declined.</source>
        <translation>شما درخواست را رد کردید.</translation>
    </message>
    <message>
        <source>You did not answer in time, so the request was declined.</source>
        <translation>در زمان مقرر پاسخ ندادید، پس درخواست رد شد.</translation>
    </message>
    <message>
        <source>The host did not answer the request in time.</source>
        <translation>میزبان در زمان مقرر به درخواست پاسخ نداد.</translation>
    </message>
    <message>
        <source>The viewer withdrew the request or lost the connection.</source>
        <translation>بیننده درخواست را پس گرفت یا اتصالش قطع شد.</translation>
    </message>
</context>
<context>
    <name>Main</name>
    <message>
        <source>Varnik</source>
        <translation>وارنیک</translation>
    </message>
</context>
<context>
    <name>SharingChips</name>
    <message>
        <source>Clipboard shared</source>
        <translation>کلیپ‌بورد مشترک است</translation>
    </message>
    <message>
        <source>File transfers on</source>
        <translation>انتقال فایل روشن است</translation>
    </message>
</context>
<context>
    <name>GrantChip</name>
    <message>
        <source>The viewer has control</source>
        <translation>کنترل با بیننده است</translation>
    </message>
    <message>
        <source>You have control</source>
        <translation>کنترل با شماست</translation>
    </message>
    <message>
        <source>View only</source>
        <translation>فقط مشاهده</translation>
    </message>
</context>
<context>
    <name>FileDropArea</name>
    <message>
        <source>Drop files here to send them to the host.</source>
        <translation>فایل‌ها را اینجا رها کنید تا برای میزبان فرستاده شوند.</translation>
    </message>
</context>
<context>
    <name>RemoteScreen</name>
    <message>
        <source>Fit to window</source>
        <translation>هم‌اندازه‌ی پنجره</translation>
    </message>
    <message>
        <source>Actual size</source>
        <translation>اندازه‌ی واقعی</translation>
    </message>
    <message>
        <source>Send Ctrl+Alt+Del to the host</source>
        <translation>فرستادن Ctrl+Alt+Del به میزبان</translation>
    </message>
    <message>
        <source>Mute</source>
        <translation>بی‌صدا</translation>
    </message>
    <message>
        <source>Unmute</source>
        <translation>پخش صدا</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>گفتگو</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>فایل‌ها</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>پایان نشست</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation>تمام‌صفحه</translation>
    </message>
    <message>
        <source>Leave full screen</source>
        <translation>خروج از تمام‌صفحه</translation>
    </message>
    <message>
        <source>More</source>
        <translation>بیشتر</translation>
    </message>
</context>
</TS>
