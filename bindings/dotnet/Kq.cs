// Kq: kqClient for C# (Mono or .NET), over the library's C functions.
//
// One file, standard library only: compile it into a Kq.dll (mcs -target:library)
// or straight into an application. A Client sends SMS through a gateway and
// reports what became of each; events come on kqClient's loop thread, and the
// tasks of SendAsync complete on the thread pool. See docs/dotnet.md.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Kq
{
    /// <summary>kqc_status: every native function's result.</summary>
    public enum Status { Ok = 0, Invalid = 1, Full = 2, Closed = 3, Store = 4, System = 5, NotFound = 6 }

    /// <summary>kqc_outcome: what became of a message.</summary>
    public enum OutcomeKind
    {
        Accepted = 1, Rejected = 2, Delivered = 3, Failed = 4, Timeout = 5,
        Expired = 6, Unsent = 7, Deferred = 8, Unconfirmed = 9
    }

    /// <summary>kqc_state: of one connection (one login).</summary>
    public enum ConnectionState { Connecting = 1, Up = 2, Down = 3, Closed = 4 }

    /// <summary>kqc_log_level.</summary>
    public enum LogLevel { Error = 0, Warning = 1, Info = 2 }

    /// <summary>kqc_after_drop: what becomes of a message written but unanswered at a drop.</summary>
    public enum AfterDrop { Resend = 0, Hold = 1 }

    /// <summary>kqc_priority.</summary>
    public enum Priority { Normal = 0, High = 1 }

    // ---- errors -----------------------------------------------------------------

    /// <summary>A kqClient status other than OK, with the library's own text.</summary>
    public class KqException : Exception
    {
        public Status Code { get; private set; }
        public KqException(Status code, string message) : base(message) { Code = code; }

        internal static KqException Of(int status, string what)
        {
            Status code = (Status)status;
            string text = what + ": " + Native.StatusText(status);
            switch (code)
            {
                case Status.Invalid: return new KqInvalidArgumentException(text);
                case Status.Full: return new KqFullException(text);
                case Status.Closed: return new KqClosedException(text);
                case Status.Store: return new KqStoreException(text);
                case Status.NotFound: return new KqNotFoundException(text);
                default: return new KqException(code, text);
            }
        }

        internal static void Check(int status, string what)
        {
            if (status != (int)Status.Ok) throw Of(status, what);
        }
    }

    /// <summary>KQC_ERR_INVALID: a bad argument; nothing was queued or changed.</summary>
    public class KqInvalidArgumentException : KqException
    {
        public KqInvalidArgumentException(string message) : base(Status.Invalid, message) { }
    }

    /// <summary>KQC_ERR_FULL: the outbox is at MaxQueued; try again after a Room event.</summary>
    public class KqFullException : KqException
    {
        public KqFullException(string message) : base(Status.Full, message) { }
    }

    /// <summary>KQC_ERR_CLOSED: the client's close has begun.</summary>
    public class KqClosedException : KqException
    {
        public KqClosedException(string message) : base(Status.Closed, message) { }
    }

    /// <summary>KQC_ERR_STORE: the durable store failed (a Log event says why).</summary>
    public class KqStoreException : KqException
    {
        public KqStoreException(string message) : base(Status.Store, message) { }
    }

    /// <summary>KQC_ERR_NOT_FOUND: no outcome known for that id (TryGetEnded answers false instead).</summary>
    public class KqNotFoundException : KqException
    {
        public KqNotFoundException(string message) : base(Status.NotFound, message) { }
    }

    // ---- events -------------------------------------------------------------------

    /// <summary>An OUTCOME event: one step of a message's fate.</summary>
    public sealed class Outcome
    {
        public string MessageId { get; internal set; }
        public OutcomeKind Kind { get; internal set; }
        /// <summary>As the gateway sent it, or "".</summary>
        public string StatusCode { get; internal set; }
        public string StatusMessage { get; internal set; }
        /// <summary>How often the message was written (0 for a report of an unknown id).</summary>
        public int Attempts { get; internal set; }
        public int Connection { get; internal set; }
        /// <summary>Every field of the gateway's PDU, decoded; empty when the client decided it alone.</summary>
        public IReadOnlyList<KeyValuePair<string, string>> Fields { get; internal set; }

        /// <summary>Rejected, Delivered, Failed, Expired and Unsent end a message.</summary>
        public bool IsFinal
        {
            get
            {
                return Kind == OutcomeKind.Rejected || Kind == OutcomeKind.Delivered || Kind == OutcomeKind.Failed ||
                       Kind == OutcomeKind.Expired || Kind == OutcomeKind.Unsent;
            }
        }

        public override string ToString()
        {
            return MessageId + " " + Kind + (StatusCode.Length > 0 ? " " + StatusCode : "") +
                   (StatusMessage.Length > 0 ? " (" + StatusMessage + ")" : "") + ", attempts " + Attempts;
        }
    }

    /// <summary>The final outcome the store committed for a message (Client.TryGetEnded).</summary>
    public sealed class EndedOutcome
    {
        public string MessageId { get; internal set; }
        /// <summary>Rejected, Delivered, Failed or Expired.</summary>
        public OutcomeKind Kind { get; internal set; }
        /// <summary>As its OUTCOME event had them, or "".</summary>
        public string StatusCode { get; internal set; }
        public string StatusMessage { get; internal set; }
        public int Attempts { get; internal set; }
        /// <summary>When it ended (UTC).</summary>
        public DateTimeOffset EndedAt { get; internal set; }

        public override string ToString()
        {
            return MessageId + " " + Kind + (StatusCode.Length > 0 ? " " + StatusCode : "") + ", attempts " + Attempts +
                   ", ended " + EndedAt.ToString("o");
        }
    }

    /// <summary>An INBOUND event: an SMS the gateway passed on (messagereceived).</summary>
    public sealed class Inbound
    {
        public int Connection { get; internal set; }
        public IReadOnlyList<KeyValuePair<string, string>> Fields { get; internal set; }

        /// <summary>The first field of that name, or null.</summary>
        public string Field(string key)
        {
            foreach (var field in Fields)
                if (field.Key == key) return field.Value;
            return null;
        }

        public string Originator { get { return Field("originator") ?? ""; } }
        public string Text { get { return Field("messagedata") ?? ""; } }
    }

    /// <summary>A STATE event of one connection.</summary>
    public sealed class State
    {
        public int Connection { get; internal set; }
        public ConnectionState Kind { get; internal set; }
        /// <summary>Why DOWN or CLOSED (UP: "up on HOST:PORT"), else "".</summary>
        public string Reason { get; internal set; }
        public int RetryInMs { get; internal set; }
        /// <summary>After a refused login: the login reply's status.</summary>
        public string StatusCode { get; internal set; }
        public string StatusMessage { get; internal set; }
    }

    /// <summary>A LOG event: the library's diagnostics (it prints nothing itself).</summary>
    public sealed class Log
    {
        public int Connection { get; internal set; }
        public LogLevel Level { get; internal set; }
        public string Line { get; internal set; }
    }

    /// <summary>A ROOM event: after a KqFullException the outbox is down to half of MaxQueued.</summary>
    public sealed class Room
    {
    }

    // ---- options --------------------------------------------------------------------

    /// <summary>Every field of kqc_options; the defaults are the library's own.</summary>
    public sealed class Options
    {
        public string Host { get; set; }
        public int Port { get; set; }
        public string User { get; set; }
        public string Password { get; set; }
        public int Connections { get; set; }
        public int KeepaliveMs { get; set; }
        public int ReplyTimeoutMs { get; set; }
        public int HandshakeTimeoutMs { get; set; }
        public int ReconnectMinMs { get; set; }
        public int ReconnectMaxMs { get; set; }
        public int LoginRefusalsToStop { get; set; }
        public int AcceptTimeoutMs { get; set; }
        public int MessageTtlMs { get; set; }
        public int CloseDrainMs { get; set; }
        public long MaxQueued { get; set; }
        /// <summary>null: in memory; else a SQLite file.</summary>
        public string StorePath { get; set; }
        public bool StoreSynchronousFull { get; set; }
        public int MaxAttempts { get; set; }
        public long MaxAwaiting { get; set; }
        public AfterDrop AfterDrop { get; set; }
        /// <summary>null: Host and Port; else "host:port,host:port".</summary>
        public string Gateways { get; set; }
        public int FailbackMs { get; set; }
        public bool Tls { get; set; }
        public string TlsCaFile { get; set; }
        public string TlsServerName { get; set; }
        public string TlsCertFile { get; set; }
        public string TlsKeyFile { get; set; }
        public double MaxRate { get; set; }
        public int MaxInFlight { get; set; }
        /// <summary>null: none; else "88,89".</summary>
        public string RetryCodes { get; set; }
        public int RetryMinMs { get; set; }
        public int RetryMaxMs { get; set; }
        /// <summary>null: the client's own loop of one thread.</summary>
        public Loop Loop { get; set; }

        public Options()
        {
            var o = new Native.Options();
            Native.kqc_options_init(ref o);
            // The library writes the size of its own struct: a binding whose
            // layout differs would hand it fields at the wrong offsets.
            if ((long)o.struct_size != Marshal.SizeOf(typeof(Native.Options)))
                throw new KqException(Status.System, "kqClient's kqc_options holds " + o.struct_size +
                                      " bytes, this binding's " + Marshal.SizeOf(typeof(Native.Options)));
            Host = Utf8.FromNative(o.host);
            Port = o.port;
            User = Utf8.FromNative(o.user);
            Password = Utf8.FromNative(o.password);
            Connections = o.connections;
            KeepaliveMs = o.keepalive_ms;
            ReplyTimeoutMs = o.reply_timeout_ms;
            HandshakeTimeoutMs = o.handshake_timeout_ms;
            ReconnectMinMs = o.reconnect_min_ms;
            ReconnectMaxMs = o.reconnect_max_ms;
            LoginRefusalsToStop = o.login_refusals_to_stop;
            AcceptTimeoutMs = o.accept_timeout_ms;
            MessageTtlMs = o.message_ttl_ms;
            CloseDrainMs = o.close_drain_ms;
            MaxQueued = (long)o.max_queued;
            StorePath = Utf8.FromNativeOrNull(o.store_path);
            StoreSynchronousFull = o.store_synchronous_full != 0;
            MaxAttempts = o.max_attempts;
            MaxAwaiting = (long)o.max_awaiting;
            AfterDrop = (AfterDrop)o.after_drop;
            Gateways = Utf8.FromNativeOrNull(o.gateways);
            FailbackMs = o.failback_ms;
            Tls = o.tls != 0;
            TlsCaFile = Utf8.FromNativeOrNull(o.tls_ca_file);
            TlsServerName = Utf8.FromNativeOrNull(o.tls_server_name);
            TlsCertFile = Utf8.FromNativeOrNull(o.tls_cert_file);
            TlsKeyFile = Utf8.FromNativeOrNull(o.tls_key_file);
            MaxRate = o.max_rate;
            MaxInFlight = o.max_in_flight;
            RetryCodes = Utf8.FromNativeOrNull(o.retry_codes);
            RetryMinMs = o.retry_min_ms;
            RetryMaxMs = o.retry_max_ms;
        }

        // The strings live in `strings` until kqc_open has copied them.
        internal Native.Options ToNative(Utf8.Block strings, IntPtr callback, IntPtr context)
        {
            if (Port < 0 || Port > 65535) throw new KqInvalidArgumentException("Port " + Port + " is not 0-65535");
            var o = new Native.Options();
            o.struct_size = (UIntPtr)Marshal.SizeOf(typeof(Native.Options));
            o.host = strings.Add(Host, "Host");
            o.port = (ushort)Port;
            o.user = strings.Add(User, "User");
            o.password = strings.Add(Password, "Password");
            o.connections = Connections;
            o.keepalive_ms = KeepaliveMs;
            o.reply_timeout_ms = ReplyTimeoutMs;
            o.handshake_timeout_ms = HandshakeTimeoutMs;
            o.reconnect_min_ms = ReconnectMinMs;
            o.reconnect_max_ms = ReconnectMaxMs;
            o.login_refusals_to_stop = LoginRefusalsToStop;
            o.accept_timeout_ms = AcceptTimeoutMs;
            o.message_ttl_ms = MessageTtlMs;
            o.close_drain_ms = CloseDrainMs;
            o.max_queued = Size(MaxQueued, "MaxQueued");
            o.store_path = strings.Add(StorePath, "StorePath");
            o.store_synchronous_full = StoreSynchronousFull ? 1 : 0;
            o.callback = callback;
            o.context = context;
            o.max_attempts = MaxAttempts;
            o.max_awaiting = Size(MaxAwaiting, "MaxAwaiting");
            o.after_drop = (int)AfterDrop;
            o.gateways = strings.Add(Gateways, "Gateways");
            o.failback_ms = FailbackMs;
            o.tls = Tls ? 1 : 0;
            o.tls_ca_file = strings.Add(TlsCaFile, "TlsCaFile");
            o.tls_server_name = strings.Add(TlsServerName, "TlsServerName");
            o.tls_cert_file = strings.Add(TlsCertFile, "TlsCertFile");
            o.tls_key_file = strings.Add(TlsKeyFile, "TlsKeyFile");
            o.max_rate = MaxRate;
            o.max_in_flight = MaxInFlight;
            o.retry_codes = strings.Add(RetryCodes, "RetryCodes");
            o.retry_min_ms = RetryMinMs;
            o.retry_max_ms = RetryMaxMs;
            o.loop = Loop == null ? IntPtr.Zero : Loop.Handle;
            return o;
        }

        static UIntPtr Size(long value, string name)
        {
            if (value < 0) throw new KqInvalidArgumentException(name + " " + value + " is negative");
            return (UIntPtr)(ulong)value;
        }
    }

    /// <summary>What one submit may ask beyond Options (kqc_submit_options).</summary>
    public sealed class SubmitOptions
    {
        public Priority Priority { get; set; }
        /// <summary>This message's validity; 0: MessageTtlMs.</summary>
        public int TtlMs { get; set; }
        /// <summary>An idempotency key of 1 to 64 printable ASCII bytes, or null.</summary>
        public string Key { get; set; }
    }

    /// <summary>The client's counts (kqc_stats).</summary>
    public sealed class Stats
    {
        public long Queued, InFlight, AwaitingReport;
        public long Accepted, Rejected, Delivered, Failed, Timeouts, Expired, Reconnects;
        public int ConnectionsUp;
        public long Failovers, Deferred;
        public double Rate;
    }

    // ---- loop -------------------------------------------------------------------------

    /// <summary>Threads that clients share (kqc_loop_open); give it to Options.Loop.</summary>
    public sealed class Loop : IDisposable
    {
        sealed class LoopHandle : SafeHandle
        {
            public LoopHandle() : base(IntPtr.Zero, true) { }
            public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
            internal void Set(IntPtr loop) { SetHandle(loop); }
            protected override bool ReleaseHandle() { return Native.kqc_loop_free(handle) == (int)Status.Ok; }
        }

        readonly LoopHandle loop = new LoopHandle();
        int users;

        public Loop(int threads)
        {
            IntPtr opened;
            KqException.Check(Native.kqc_loop_open(threads, out opened), "kqc_loop_open");
            loop.Set(opened);
        }

        internal IntPtr Handle
        {
            get
            {
                if (loop.IsClosed) throw new ObjectDisposedException("Kq.Loop");
                return loop.DangerousGetHandle();
            }
        }

        internal void AddUser() { Interlocked.Increment(ref users); }
        internal void RemoveUser() { Interlocked.Decrement(ref users); }

        /// <summary>Stops the threads; every client opened on it must have been disposed.</summary>
        public void Dispose()
        {
            if (Client.InCallback) throw new InvalidOperationException("a loop is never freed from a callback");
            if (Volatile.Read(ref users) > 0)
                throw new KqInvalidArgumentException("kqc_loop_free: clients still use this loop");
            loop.Dispose();
        }
    }

    // ---- client -------------------------------------------------------------------------

    /// <summary>
    /// A kqClient client: Open() it, Submit or SendAsync messages, Dispose it.
    /// Subscribe to the events before Open(); they run on kqClient's loop
    /// thread, one at a time, and must not block.
    /// </summary>
    public sealed class Client : IDisposable
    {
        // Frees the native client, which closes it first and waits for its
        // loop; only then can nothing call back through the context.
        sealed class ClientHandle : SafeHandle
        {
            internal GCHandle Context;
            internal Loop Loop;
            public ClientHandle() : base(IntPtr.Zero, true) { }
            public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
            internal void Set(IntPtr client) { SetHandle(client); }

            protected override bool ReleaseHandle()
            {
                Native.kqc_free(handle);
                if (Context.IsAllocated)
                {
                    // A finalized client's awaited tasks end too.
                    ((Events)Context.Target).Pending.Finish();
                    Context.Free();
                }
                if (Loop != null) Loop.RemoveUser();
                return true;
            }
        }

        // What the loop thread touches: rooted by a GCHandle for the native
        // client's life, and holding nothing of the Client itself, so that a
        // client left undisposed can still be finalized (and freed).
        sealed class Events
        {
            internal Action<Outcome> Outcome;
            internal Action<Inbound> Inbound;
            internal Action<State> State;
            internal Action<Log> Log;
            internal Action<Room> Room;
            internal Action<Exception> HandlerFailed;
            internal readonly Pending Pending = new Pending();
            internal int Connections;
            internal readonly HashSet<int> ClosedConnections = new HashSet<int>();
            internal volatile bool CloseBegun;
        }

        // The tasks of SendAsync by message id. A message's outcome may come
        // before kqc_submit has returned its id: while a submit is under way,
        // outcomes of unknown ids are kept until it has registered its task.
        sealed class Pending
        {
            sealed class Waiter
            {
                internal readonly List<TaskCompletionSource<Outcome>> Tasks = new List<TaskCompletionSource<Outcome>>();
                internal Outcome Last;
            }

            readonly object guard = new object();
            readonly Dictionary<string, Waiter> waiting = new Dictionary<string, Waiter>();
            readonly Dictionary<string, List<Outcome>> early = new Dictionary<string, List<Outcome>>();
            int submitting;
            bool finished;

            internal void BeginSubmit() { lock (guard) ++submitting; }

            internal void EndSubmit(string id, TaskCompletionSource<Outcome> task)
            {
                List<Outcome> seen = null;
                lock (guard)
                {
                    if (id != null)
                    {
                        Waiter waiter;
                        if (!waiting.TryGetValue(id, out waiter)) waiting[id] = waiter = new Waiter();
                        waiter.Tasks.Add(task);
                        if (early.TryGetValue(id, out seen)) early.Remove(id);
                    }
                    if (--submitting == 0) early.Clear();
                }
                if (seen != null)
                    foreach (var outcome in seen) Report(outcome);
                // Registered after the close had ended: nothing more will come.
                bool late;
                lock (guard) late = finished;
                if (late) Finish();
            }

            internal void Report(Outcome outcome)
            {
                List<TaskCompletionSource<Outcome>> done = null;
                lock (guard)
                {
                    Waiter waiter;
                    if (waiting.TryGetValue(outcome.MessageId, out waiter))
                    {
                        waiter.Last = outcome;
                        if (!outcome.IsFinal) return;
                        waiting.Remove(outcome.MessageId);
                        done = waiter.Tasks;
                    }
                    else if (submitting > 0)
                    {
                        List<Outcome> seen;
                        if (!early.TryGetValue(outcome.MessageId, out seen)) early[outcome.MessageId] = seen = new List<Outcome>();
                        seen.Add(outcome);
                    }
                }
                if (done != null)
                    foreach (var task in done) task.TrySetResult(outcome);
            }

            // After the close: no outcome comes any more, so each task ends
            // with the last one its message had (Timeout, Accepted, ...).
            internal void Finish()
            {
                List<Waiter> left;
                lock (guard)
                {
                    finished = true;
                    left = new List<Waiter>(waiting.Values);
                    waiting.Clear();
                }
                foreach (var waiter in left)
                    foreach (var task in waiter.Tasks)
                        if (waiter.Last != null) task.TrySetResult(waiter.Last);
                        else task.TrySetException(new KqClosedException("the client closed before the message had an outcome"));
            }
        }

        // One delegate for every client, so it can never be collected while
        // the library holds its pointer.
        static readonly Native.Callback callback = Dispatch;
        static readonly IntPtr callbackPointer = Marshal.GetFunctionPointerForDelegate(callback);

        [ThreadStatic] static int callbackDepth;

        readonly Options options;
        readonly ClientHandle client = new ClientHandle();
        readonly Events events = new Events();
        readonly object closeGuard = new object();
        bool closed;
        int disposed;

        /// <summary>True on a thread that is running a kqClient callback.</summary>
        internal static bool InCallback { get { return callbackDepth > 0; } }

        public Client(Options options)
        {
            if (options == null) throw new ArgumentNullException("options");
            this.options = options;
        }

        public event Action<Outcome> OutcomeReported { add { events.Outcome += value; } remove { events.Outcome -= value; } }
        public event Action<Inbound> InboundReceived { add { events.Inbound += value; } remove { events.Inbound -= value; } }
        public event Action<State> StateChanged { add { events.State += value; } remove { events.State -= value; } }
        public event Action<Log> Logged { add { events.Log += value; } remove { events.Log -= value; } }
        public event Action<Room> RoomAvailable { add { events.Room += value; } remove { events.Room -= value; } }
        /// <summary>An exception thrown by an event handler: caught, never passed into the library.</summary>
        public event Action<Exception> HandlerFailed { add { events.HandlerFailed += value; } remove { events.HandlerFailed -= value; } }

        public static string Version { get { return Utf8.FromNative(Native.kqc_version()); } }

        /// <summary>Starts the client; it connects in the background. Throws KqException on bad options.</summary>
        public void Open()
        {
            if (!client.IsInvalid || client.IsClosed) throw new InvalidOperationException("a client is opened once");
            var context = GCHandle.Alloc(events);
            try
            {
                using (var strings = new Utf8.Block())
                {
                    var native = options.ToNative(strings, callbackPointer, GCHandle.ToIntPtr(context));
                    events.Connections = options.Connections;
                    IntPtr opened;
                    int status;
                    // A store that cannot be opened passes its LOG event on this thread.
                    ++callbackDepth;
                    try { status = Native.kqc_open(ref native, out opened); }
                    finally { --callbackDepth; }
                    KqException.Check(status, "kqc_open");
                    client.Context = context;
                    if (options.Loop != null)
                    {
                        client.Loop = options.Loop;
                        client.Loop.AddUser();
                    }
                    client.Set(opened);
                }
            }
            catch
            {
                if (!client.Context.IsAllocated) context.Free();
                throw;
            }
        }

        /// <summary>Queues one SMS and returns its message id (eight letters).</summary>
        public string Submit(string recipient, string text, string originator = null, string messageType = null,
                             string serviceProvider = null, SubmitOptions submitOptions = null)
        {
            bool added = false;
            client.DangerousAddRef(ref added);
            try
            {
                using (var strings = new Utf8.Block())
                {
                    var sms = new Native.Sms();
                    sms.recipient = strings.Add(recipient, "recipient");
                    sms.text = strings.Add(text, "text");
                    sms.originator = strings.Add(originator, "originator");
                    sms.message_type = strings.Add(messageType, "messageType");
                    sms.service_provider = strings.Add(serviceProvider, "serviceProvider");
                    var id = new byte[9];
                    int status;
                    if (submitOptions == null)
                    {
                        status = Native.kqc_submit(client.DangerousGetHandle(), ref sms, id);
                    }
                    else
                    {
                        var native = new Native.SubmitOptions();
                        Native.kqc_submit_options_init(ref native);
                        if ((long)native.struct_size != Marshal.SizeOf(typeof(Native.SubmitOptions)))
                            throw new KqException(Status.System, "kqClient's kqc_submit_options holds " +
                                                  native.struct_size + " bytes, this binding's " +
                                                  Marshal.SizeOf(typeof(Native.SubmitOptions)));
                        native.priority = (int)submitOptions.Priority;
                        native.ttl_ms = submitOptions.TtlMs;
                        native.key = strings.Add(submitOptions.Key, "Key");
                        status = Native.kqc_submit_ex(client.DangerousGetHandle(), ref sms, ref native, id);
                    }
                    KqException.Check(status, "kqc_submit");
                    return Encoding.ASCII.GetString(id, 0, 8);
                }
            }
            finally
            {
                if (added) client.DangerousRelease();
            }
        }

        /// <summary>
        /// Submits one SMS; the task completes with its final outcome (Rejected,
        /// Delivered, Failed, Expired, Unsent), or at the client's close with the
        /// last it had. Errors of the submit itself are thrown here, not in the task.
        /// </summary>
        public Task<Outcome> SendAsync(string recipient, string text, string originator = null, string messageType = null,
                                       string serviceProvider = null, SubmitOptions submitOptions = null)
        {
            // Without RunContinuationsAsynchronously an awaiting caller would go
            // on running on the loop thread, inside the callback.
            var task = new TaskCompletionSource<Outcome>(TaskCreationOptions.RunContinuationsAsynchronously);
            string id = null;
            events.Pending.BeginSubmit();
            try
            {
                id = Submit(recipient, text, originator, messageType, serviceProvider, submitOptions);
            }
            finally
            {
                events.Pending.EndSubmit(id, task);
            }
            return task.Task;
        }

        public Stats GetStats()
        {
            bool added = false;
            client.DangerousAddRef(ref added);
            try
            {
                var s = new Native.StatsBlock();
                KqException.Check(Native.kqc_stats_get_sized(client.DangerousGetHandle(), ref s,
                                                             (UIntPtr)Marshal.SizeOf(typeof(Native.StatsBlock))),
                                  "kqc_stats_get");
                return new Stats
                {
                    Queued = (long)s.queued, InFlight = (long)s.in_flight, AwaitingReport = (long)s.awaiting_report,
                    Accepted = (long)s.accepted, Rejected = (long)s.rejected, Delivered = (long)s.delivered,
                    Failed = (long)s.failed, Timeouts = (long)s.timeouts, Expired = (long)s.expired,
                    Reconnects = (long)s.reconnects, ConnectionsUp = s.connections_up,
                    Failovers = (long)s.failovers, Deferred = (long)s.deferred, Rate = s.rate
                };
            }
            finally
            {
                if (added) client.DangerousRelease();
            }
        }

        /// <summary>
        /// The final outcome the store committed for messageId, in this run or an
        /// earlier one: false when it knows none (always without a store). It may
        /// wait for a commit, so never from a callback (InvalidOperationException).
        /// </summary>
        public bool TryGetEnded(string messageId, out EndedOutcome ended)
        {
            if (messageId == null) throw new ArgumentNullException("messageId");
            if (InCallback) throw new InvalidOperationException("TryGetEnded may wait for a commit: never from a callback");
            EndedOutcome found = null;
            Native.EndedVisitor visit = (message, context) =>
            {
                var m = (Native.EndedMessage)Marshal.PtrToStructure(message, typeof(Native.EndedMessage));
                found = new EndedOutcome
                {
                    MessageId = Utf8.FromNative(m.message_id), Kind = (OutcomeKind)m.outcome,
                    StatusCode = Utf8.FromNative(m.status_code), StatusMessage = Utf8.FromNative(m.status_message),
                    Attempts = m.attempts, EndedAt = DateTimeOffset.FromUnixTimeMilliseconds(m.ended_at_ms)
                };
            };
            bool added = false;
            client.DangerousAddRef(ref added);
            try
            {
                using (var block = new Utf8.Block())
                {
                    int status = Native.kqc_ended(client.DangerousGetHandle(), block.Add(messageId, "messageId"), visit,
                                                  IntPtr.Zero);
                    GC.KeepAlive(visit);
                    if (status == (int)Status.NotFound)
                    {
                        ended = null;
                        return false;
                    }
                    KqException.Check(status, "kqc_ended");
                }
            }
            finally
            {
                if (added) client.DangerousRelease();
            }
            ended = found;
            return true;
        }

        /// <summary>
        /// Takes no new messages, drains within CloseDrainMs, then each connection
        /// gets CLOSED. From outside a callback it returns once the loop has ended
        /// (no event comes after it); from inside one it begins the close and
        /// returns at once, and a later Close or Dispose on another thread waits.
        /// </summary>
        public void Close()
        {
            if (client.IsInvalid) throw new InvalidOperationException("the client was never opened");
            events.CloseBegun = true;
            if (InCallback)
            {
                // Never the lock: a Close on another thread holds it while it
                // waits for this very loop.
                bool added = false;
                client.DangerousAddRef(ref added);
                try { KqException.Check(Native.kqc_close(client.DangerousGetHandle()), "kqc_close"); }
                finally { if (added) client.DangerousRelease(); }
                return;
            }
            lock (closeGuard)
            {
                if (closed) return;
                bool added = false;
                client.DangerousAddRef(ref added);
                int status;
                try { status = Native.kqc_close(client.DangerousGetHandle()); }
                finally { if (added) client.DangerousRelease(); }
                closed = true;
                events.Pending.Finish();
                KqException.Check(status, "kqc_close");
            }
        }

        /// <summary>
        /// Closes (as Close) and frees the client. From inside a callback the
        /// close begins and the free happens on a pool thread once it has ended.
        /// </summary>
        public void Dispose()
        {
            if (client.IsInvalid)
            {
                client.Dispose();
                return;
            }
            if (Interlocked.Exchange(ref disposed, 1) != 0) return;
            if (InCallback)
            {
                try { Close(); }
                catch (KqException) { }
                ThreadPool.QueueUserWorkItem(_ => Free());
                return;
            }
            Free();
        }

        void Free()
        {
            // A store that lost writes has said so in a Log event already.
            try { Close(); }
            catch (KqException) { }
            client.Dispose();
        }

        // ---- the callback: kqClient's loop thread -------------------------------------

        static void Dispatch(IntPtr eventPointer, IntPtr context)
        {
            ++callbackDepth;
            Events events = null;
            try
            {
                events = (Events)GCHandle.FromIntPtr(context).Target;
                var e = (Native.Event)Marshal.PtrToStructure(eventPointer, typeof(Native.Event));
                switch (e.type)
                {
                    case Native.EventOutcome:
                    {
                        var outcome = new Outcome
                        {
                            MessageId = Utf8.FromNative(e.message_id), Kind = (OutcomeKind)e.outcome,
                            StatusCode = Utf8.FromNative(e.status_code), StatusMessage = Utf8.FromNative(e.status_message),
                            Attempts = e.attempts, Connection = e.connection, Fields = Fields(e)
                        };
                        // The handlers see an outcome before an awaiting caller goes on.
                        Raise(events, events.Outcome, outcome);
                        events.Pending.Report(outcome);
                        break;
                    }
                    case Native.EventInbound:
                        Raise(events, events.Inbound, new Inbound { Connection = e.connection, Fields = Fields(e) });
                        break;
                    case Native.EventState:
                    {
                        var state = new State
                        {
                            Connection = e.connection, Kind = (ConnectionState)e.state, Reason = Utf8.FromNative(e.reason),
                            RetryInMs = e.retry_in_ms, StatusCode = Utf8.FromNative(e.status_code),
                            StatusMessage = Utf8.FromNative(e.status_message)
                        };
                        Raise(events, events.State, state);
                        if (state.Kind == ConnectionState.Closed) ConnectionClosed(events, state.Connection);
                        break;
                    }
                    case Native.EventLog:
                        Raise(events, events.Log, new Log
                        {
                            Connection = e.connection, Level = (LogLevel)e.log_level, Line = Utf8.FromNative(e.reason)
                        });
                        break;
                    case Native.EventRoom:
                        Raise(events, events.Room, new Room());
                        break;
                }
            }
            catch (Exception error)
            {
                // Nothing may unwind into the library's frames.
                if (events != null) Failed(events, error);
            }
            finally
            {
                --callbackDepth;
            }
        }

        // A close begun inside a callback ends on the loop; its last events are
        // the connections' CLOSED, after every outcome the close gave.
        static void ConnectionClosed(Events events, int connection)
        {
            if (!events.CloseBegun) return;
            bool all;
            lock (events.ClosedConnections)
            {
                events.ClosedConnections.Add(connection);
                all = events.ClosedConnections.Count >= events.Connections;
            }
            if (all) events.Pending.Finish();
        }

        static void Raise<T>(Events events, Action<T> handlers, T argument)
        {
            if (handlers == null) return;
            foreach (Action<T> handler in handlers.GetInvocationList())
            {
                try { handler(argument); }
                catch (Exception error) { Failed(events, error); }
            }
        }

        static void Failed(Events events, Exception error)
        {
            var handlers = events.HandlerFailed;
            if (handlers == null) return;
            foreach (Action<Exception> handler in handlers.GetInvocationList())
            {
                try { handler(error); }
                catch (Exception) { }
            }
        }

        static IReadOnlyList<KeyValuePair<string, string>> Fields(Native.Event e)
        {
            int count = (int)(ulong)e.field_count;
            var fields = new KeyValuePair<string, string>[count];
            int stride = Marshal.SizeOf(typeof(Native.Field));
            for (int i = 0; i < count; ++i)
            {
                var field = (Native.Field)Marshal.PtrToStructure(new IntPtr(e.fields.ToInt64() + (long)i * stride),
                                                                 typeof(Native.Field));
                fields[i] = new KeyValuePair<string, string>(Utf8.FromNative(field.key),
                                                             Utf8.FromNative(field.value, (int)(ulong)field.value_size));
            }
            return fields;
        }
    }

    // ---- UTF-8 both ways ------------------------------------------------------------------

    // Marshal.PtrToStringUTF8 is missing from Mono's 4.x profile.
    static class Utf8
    {
        internal static string FromNative(IntPtr text)
        {
            return text == IntPtr.Zero ? "" : FromNative(text, Length(text));
        }

        internal static string FromNativeOrNull(IntPtr text)
        {
            return text == IntPtr.Zero ? null : FromNative(text, Length(text));
        }

        internal static string FromNative(IntPtr text, int size)
        {
            if (text == IntPtr.Zero || size == 0) return "";
            var bytes = new byte[size];
            Marshal.Copy(text, bytes, 0, size);
            return Encoding.UTF8.GetString(bytes);
        }

        static int Length(IntPtr text)
        {
            int size = 0;
            while (Marshal.ReadByte(text, size) != 0) ++size;
            return size;
        }

        // NUL-terminated UTF-8 copies in native memory, freed together.
        internal sealed class Block : IDisposable
        {
            readonly List<IntPtr> held = new List<IntPtr>();

            internal IntPtr Add(string text, string name)
            {
                if (text == null) return IntPtr.Zero;
                // C would read the string only up to it: the rest would be lost unseen.
                if (text.IndexOf('\0') >= 0) throw new KqInvalidArgumentException(name + " holds a NUL character");
                byte[] bytes = Encoding.UTF8.GetBytes(text);
                IntPtr copy = Marshal.AllocHGlobal(bytes.Length + 1);
                held.Add(copy);
                Marshal.Copy(bytes, 0, copy, bytes.Length);
                Marshal.WriteByte(copy, bytes.Length, 0);
                return copy;
            }

            public void Dispose()
            {
                foreach (IntPtr copy in held) Marshal.FreeHGlobal(copy);
                held.Clear();
            }
        }
    }

    // ---- the C functions and structs of client/kqClient.h ---------------------------------

    static class Native
    {
        // kqClient.dll on Windows; on Linux under Mono, Kq.dll.config maps it to libkqClient.so.1.
        const string Library = "kqClient";

        internal const int EventState = 1, EventOutcome = 2, EventInbound = 3, EventLog = 4, EventRoom = 5;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void Callback(IntPtr e, IntPtr context);

        [StructLayout(LayoutKind.Sequential)]
        internal struct Options
        {
            internal UIntPtr struct_size;
            internal IntPtr host;
            internal ushort port;
            internal IntPtr user;
            internal IntPtr password;
            internal int connections;
            internal int keepalive_ms;
            internal int reply_timeout_ms;
            internal int handshake_timeout_ms;
            internal int reconnect_min_ms;
            internal int reconnect_max_ms;
            internal int login_refusals_to_stop;
            internal int accept_timeout_ms;
            internal int message_ttl_ms;
            internal int close_drain_ms;
            internal UIntPtr max_queued;
            internal IntPtr store_path;
            internal int store_synchronous_full;
            internal IntPtr callback;
            internal IntPtr context;
            internal int max_attempts;
            internal UIntPtr max_awaiting;
            internal int after_drop;
            internal IntPtr gateways;
            internal int failback_ms;
            internal int tls;
            internal IntPtr tls_ca_file;
            internal IntPtr tls_server_name;
            internal IntPtr tls_cert_file;
            internal IntPtr tls_key_file;
            internal double max_rate;
            internal int max_in_flight;
            internal IntPtr retry_codes;
            internal int retry_min_ms;
            internal int retry_max_ms;
            internal IntPtr loop;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Event
        {
            internal int type;
            internal int connection;
            internal int state;
            internal IntPtr reason;
            internal int retry_in_ms;
            internal IntPtr message_id;
            internal int outcome;
            internal IntPtr status_code;
            internal IntPtr status_message;
            internal int attempts;
            internal int log_level;
            internal IntPtr fields;
            internal UIntPtr field_count;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Field
        {
            internal IntPtr key;
            internal IntPtr value;
            internal UIntPtr value_size;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Sms
        {
            internal IntPtr recipient;
            internal IntPtr text;
            internal IntPtr originator;
            internal IntPtr message_type;
            internal IntPtr service_provider;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct SubmitOptions
        {
            internal UIntPtr struct_size;
            internal int priority;
            internal int ttl_ms;
            internal IntPtr key;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct StatsBlock
        {
            internal UIntPtr queued, in_flight, awaiting_report;
            internal ulong accepted, rejected, delivered, failed, timeouts, expired, reconnects;
            internal int connections_up;
            internal ulong failovers, deferred;
            internal double rate;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct EndedMessage
        {
            internal IntPtr message_id;
            internal int outcome;
            internal IntPtr status_code;
            internal IntPtr status_message;
            internal int attempts;
            internal long ended_at_ms;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EndedVisitor(IntPtr message, IntPtr context);

        internal static string StatusText(int status) { return Utf8.FromNative(kqc_strerror(status)); }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void kqc_options_init(ref Options options);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void kqc_submit_options_init(ref SubmitOptions options);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_open(ref Options options, out IntPtr client);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_submit(IntPtr client, ref Sms sms, [Out] byte[] messageId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_submit_ex(IntPtr client, ref Sms sms, ref SubmitOptions options, [Out] byte[] messageId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_close(IntPtr client);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void kqc_free(IntPtr client);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_stats_get_sized(IntPtr client, ref StatsBlock stats, UIntPtr size);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr kqc_strerror(int status);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_ended(IntPtr client, IntPtr messageId, EndedVisitor visit, IntPtr context);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr kqc_version();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_loop_open(int threads, out IntPtr loop);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int kqc_loop_free(IntPtr loop);
    }
}
