// The C# binding against kqSim: each check prints "ok" or "FAIL" with why;
// the exit status is 1 when any failed. KQ_SIM names kqSim; Kq.dll and its
// dllmap lie beside this program, libkqClient.so.1 on LD_LIBRARY_PATH.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Kq;

static class KqTests
{
    const string Password = "dotnet-secret";
    static readonly TimeSpan Deadline = TimeSpan.FromSeconds(30);
    static int passed, failed;

    sealed class CheckFailed : Exception
    {
        public CheckFailed(string why) : base(why) { }
    }

    static void Expect(bool condition, string why)
    {
        if (!condition) throw new CheckFailed(why);
    }

    static void ExpectEqual<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new CheckFailed(what + ": expected " + expected + ", got " + actual);
    }

    static T Await<T>(Task<T> task, string what)
    {
        if (!task.Wait(Deadline)) throw new CheckFailed(what + ": no result within " + Deadline.TotalSeconds + " s");
        return task.Result;
    }

    static void WaitFor(Func<bool> condition, string what)
    {
        var clock = Stopwatch.StartNew();
        while (!condition())
        {
            if (clock.Elapsed > Deadline) throw new CheckFailed(what + " did not happen within " + Deadline.TotalSeconds + " s");
            Thread.Sleep(10);
        }
    }

    // kqSim on a free port of 127.0.0.1, its port read from its first line.
    sealed class Sim : IDisposable
    {
        readonly Process process;
        public readonly int Port;

        public Sim(params string[] switches)
        {
            var start = new ProcessStartInfo(Environment.GetEnvironmentVariable("KQ_SIM"),
                                             "--host 127.0.0.1 --port 0 --quiet " + string.Join(" ", switches))
            {
                UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true
            };
            start.EnvironmentVariables["KQ_PASSWORD"] = Password;
            process = Process.Start(start);
            process.ErrorDataReceived += (sender, line) => { };
            process.BeginErrorReadLine();
            var first = process.StandardOutput.ReadLine() ?? "";
            const string prefix = "listening on 127.0.0.1:";
            if (!first.StartsWith(prefix)) throw new CheckFailed("kqSim began with \"" + first + "\"");
            Port = int.Parse(first.Substring(prefix.Length));
            // The rest is read so that a full pipe never stalls the simulator.
            var output = process.StandardOutput;
            new Thread(() => { while (output.ReadLine() != null) { } }) { IsBackground = true }.Start();
        }

        public Options Options()
        {
            return new Options { Port = Port, User = "admin", Password = Password, CloseDrainMs = 2000 };
        }

        public void Dispose()
        {
            try { if (!process.HasExited) process.Kill(); } catch (InvalidOperationException) { }
            process.WaitForExit();
            process.Dispose();
        }
    }

    static void Run(string name, Action check)
    {
        var clock = Stopwatch.StartNew();
        try
        {
            check();
            ++passed;
            Console.WriteLine("ok   {0} ({1} ms)", name, clock.ElapsedMilliseconds);
        }
        catch (Exception error)
        {
            ++failed;
            var why = error is CheckFailed ? error.Message : error.ToString();
            Console.WriteLine("FAIL {0}: {1}", name, why);
        }
    }

    static int Main()
    {
        if (string.IsNullOrEmpty(Environment.GetEnvironmentVariable("KQ_SIM")))
        {
            Console.WriteLine("KQ_SIM must name kqSim");
            return 2;
        }
        Console.WriteLine("kqClient " + Client.Version);

        Run("options: defaults are the library's, the struct's size matches it", OptionsDefaults);
        Run("options: bad values give KqInvalidArgumentException, across the struct", OptionsRefused);
        Run("submit: errors are exceptions with the code and the library's text", SubmitErrors);
        Run("full and room: KqFullException at MaxQueued, RoomAvailable once it drains", FullAndRoom);
        Run("send and outcome: ACCEPTED then DELIVERED, the task ends with the final one", SendAndOutcome);
        Run("submit options: a known key gives the first id, both tasks end; bad values refused", SubmitOptionsMapped);
        Run("UTF-8 both ways: a store path named in non-ASCII comes back in its LOG line", Utf8BothWays);
        Run("inbound: every field decoded, the text UTF-8", InboundFields);
        Run("close from a callback: returns at once, the close completes, no event after Dispose", CloseFromCallback);
        Run("dispose from a callback: the client is freed on another thread", DisposeFromCallback);
        Run("handler exceptions: caught, reported, the client goes on", HandlerExceptions);
        Run("await: the continuation never runs on the loop thread", ContinuationOffLoop);
        Run("a thousand SendAsync together: one final outcome each", ThousandTogether);
        Run("shared loop: two clients on one, freed only after them", SharedLoop);
        Run("ended: the stored final outcome, false for an unknown id or without a store, refused in a callback", Ended);

        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }

    // ---- the checks ------------------------------------------------------------

    static void OptionsDefaults()
    {
        var options = new Options();  // throws when the struct sizes differ
        ExpectEqual("127.0.0.1", options.Host, "Host");
        ExpectEqual(1, options.Connections, "Connections");
        ExpectEqual(30000, options.KeepaliveMs, "KeepaliveMs");
        ExpectEqual(86400000, options.MessageTtlMs, "MessageTtlMs");
        ExpectEqual(100000L, options.MaxQueued, "MaxQueued");
        ExpectEqual(true, options.StoreSynchronousFull, "StoreSynchronousFull");
        ExpectEqual(5, options.MaxAttempts, "MaxAttempts");
        ExpectEqual(1000000L, options.MaxAwaiting, "MaxAwaiting");
        ExpectEqual(300000, options.FailbackMs, "FailbackMs");
        ExpectEqual(60000, options.RetryMaxMs, "RetryMaxMs");
        ExpectEqual<string>(null, options.StorePath, "StorePath");
    }

    static void OptionsRefused()
    {
        // One bad field each, spread from the struct's start to its end, so a
        // field mapped to the wrong offset shows as an open that succeeds.
        var cases = new List<KeyValuePair<string, Action<Options>>>
        {
            new KeyValuePair<string, Action<Options>>("port 0", o => o.Port = 0),
            new KeyValuePair<string, Action<Options>>("connections 0", o => o.Connections = 0),
            new KeyValuePair<string, Action<Options>>("user with &", o => o.User = "a&b"),
            new KeyValuePair<string, Action<Options>>("max_queued 0", o => o.MaxQueued = 0),
            new KeyValuePair<string, Action<Options>>("max_awaiting 0", o => o.MaxAwaiting = 0),
            new KeyValuePair<string, Action<Options>>("after_drop 7", o => o.AfterDrop = (AfterDrop)7),
            new KeyValuePair<string, Action<Options>>("gateways bad", o => o.Gateways = "no port"),
            new KeyValuePair<string, Action<Options>>("max_rate -1", o => o.MaxRate = -1),
            new KeyValuePair<string, Action<Options>>("retry_codes x", o => o.RetryCodes = "x"),
            new KeyValuePair<string, Action<Options>>("retry_max < retry_min", o => o.RetryMaxMs = 10),
            new KeyValuePair<string, Action<Options>>("password with NUL", o => o.Password = "a\0b"),
        };
        foreach (var item in cases)
        {
            var options = new Options { Port = 9, User = "admin", Password = Password };
            item.Value(options);
            using (var client = new Client(options))
            {
                try
                {
                    client.Open();
                    throw new CheckFailed(item.Key + ": opened");
                }
                catch (KqInvalidArgumentException error)
                {
                    ExpectEqual(Status.Invalid, error.Code, item.Key + ": code");
                }
            }
        }
        // The same options without the fault open.
        using (var client = new Client(new Options { Port = 9, User = "admin", Password = Password, CloseDrainMs = 0 }))
            client.Open();
    }

    static void SubmitErrors()
    {
        // Port 9 on loopback refuses: nothing is ever written.
        var options = new Options { Port = 9, User = "admin", Password = Password, MaxQueued = 1, CloseDrainMs = 0 };
        using (var client = new Client(options))
        {
            client.Open();
            try
            {
                client.Submit("", "empty recipient");
                throw new CheckFailed("an empty recipient was queued");
            }
            catch (KqInvalidArgumentException error)
            {
                Expect(error.Message.Contains("kqc_submit") && error.Message.Length > "kqc_submit: ".Length,
                       "the message holds the library's text: " + error.Message);
            }
            var first = client.Submit("+4915100001", "one");
            ExpectEqual(8, first.Length, "id length");
            Expect(first.All(c => c >= 'A' && c <= 'Z'), "id is upper-case letters: " + first);
            try
            {
                client.Submit("+4915100002", "two");
                throw new CheckFailed("a second message went into an outbox of one");
            }
            catch (KqFullException error)
            {
                ExpectEqual(Status.Full, error.Code, "code");
            }
            try
            {
                client.SendAsync("+4915100003", "three");
                throw new CheckFailed("SendAsync queued into a full outbox");
            }
            catch (KqFullException)
            {
            }
        }
    }

    static void FullAndRoom()
    {
        using (var sim = new Sim("--accept-delay-ms 200"))
        {
            var options = sim.Options();
            options.MaxQueued = 2;
            using (var client = new Client(options))
            {
                var room = new TaskCompletionSource<Room>();
                client.RoomAvailable += r => room.TrySetResult(r);
                client.Open();
                client.Submit("+4915100050", "one");
                client.Submit("+4915100051", "two");
                try
                {
                    client.Submit("+4915100052", "three");
                    throw new CheckFailed("a third message went into an outbox of two");
                }
                catch (KqFullException)
                {
                }
                Await(room.Task, "RoomAvailable");
                client.Submit("+4915100052", "three, after the room");
            }
        }
    }

    static void SendAndOutcome()
    {
        using (var sim = new Sim("--report-delay-ms 20"))
        using (var client = new Client(sim.Options()))
        {
            var seen = new List<Outcome>();
            client.OutcomeReported += o => { lock (seen) seen.Add(o); };
            client.Open();
            var task = client.SendAsync("+4915112345", "Hello from C#", "shop");
            var final = Await(task, "SendAsync");
            ExpectEqual(OutcomeKind.Delivered, final.Kind, "final outcome");
            ExpectEqual(1, final.Attempts, "attempts");
            Expect(final.IsFinal, "Delivered is final");
            Expect(final.Fields.Any(f => f.Key == "action" && f.Value == "deliveryreport"),
                   "the report's fields are passed on");
            lock (seen)
            {
                ExpectEqual(2, seen.Count, "outcome events");
                ExpectEqual(OutcomeKind.Accepted, seen[0].Kind, "first outcome");
                ExpectEqual(final.MessageId, seen[0].MessageId, "the acceptance's id");
            }
            var stats = client.GetStats();
            ExpectEqual(1L, stats.Delivered, "stats.delivered");
            ExpectEqual(1, stats.ConnectionsUp, "stats.connections_up");
        }
    }

    static void SubmitOptionsMapped()
    {
        using (var sim = new Sim("--report-delay-ms 10"))
        using (var client = new Client(sim.Options()))
        {
            client.Open();
            var keyed = new SubmitOptions { Key = "order-4711", Priority = Priority.High, TtlMs = 60000 };
            var first = client.SendAsync("+4915100060", "once", submitOptions: keyed);
            var again = client.SendAsync("+4915100060", "once", submitOptions: keyed);
            var outcomes = Await(Task.WhenAll(first, again), "both tasks of one key");
            ExpectEqual(outcomes[0].MessageId, outcomes[1].MessageId, "the second submit's id");
            Expect(outcomes.All(o => o.Kind == OutcomeKind.Delivered), "both delivered");
            ExpectEqual(1L, client.GetStats().Delivered, "messages delivered");
            var refused = new List<KeyValuePair<string, SubmitOptions>>
            {
                new KeyValuePair<string, SubmitOptions>("priority 5", new SubmitOptions { Priority = (Priority)5 }),
                new KeyValuePair<string, SubmitOptions>("ttl -1", new SubmitOptions { TtlMs = -1 }),
                new KeyValuePair<string, SubmitOptions>("key with a newline", new SubmitOptions { Key = "ab\n" }),
            };
            foreach (var item in refused)
            {
                try
                {
                    client.Submit("+4915100061", "refused", submitOptions: item.Value);
                    throw new CheckFailed(item.Key + ": queued");
                }
                catch (KqInvalidArgumentException)
                {
                }
            }
        }
    }

    static void Utf8BothWays()
    {
        var folder = Path.Combine(Path.GetTempPath(), "kq-dotnet-" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(folder);
        try
        {
            // A folder in place of the file: no store can be made there.
            var path = Path.Combine(folder, "Grüße-€.db");
            Directory.CreateDirectory(path);
            var lines = new List<string>();
            var options = new Options { Port = 9, User = "admin", Password = Password, StorePath = path };
            using (var client = new Client(options))
            {
                client.Logged += log => lines.Add(log.Line);
                try
                {
                    client.Open();
                    throw new CheckFailed("a folder opened as a store");
                }
                catch (KqStoreException error)
                {
                    ExpectEqual(Status.Store, error.Code, "code");
                }
            }
            Expect(lines.Any(line => line.Contains(path)), "a LOG line names " + path + ": " + string.Join(" | ", lines));
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }

    static void InboundFields()
    {
        using (var sim = new Sim("--inbound-every-ms 100"))
        using (var client = new Client(sim.Options()))
        {
            var got = new TaskCompletionSource<Inbound>();
            client.InboundReceived += inbound => got.TrySetResult(inbound);
            client.Open();
            var sms = Await(got.Task, "an inbound SMS");
            ExpectEqual("Hallo Jürgen & Co", sms.Text, "text");
            ExpectEqual("+4912345", sms.Originator, "originator");
            ExpectEqual("messagereceived", sms.Field("action"), "action");
            ExpectEqual("admin", sms.Field("recipient"), "recipient");
            ExpectEqual<string>(null, sms.Field("no such field"), "a missing field");
        }
    }

    static void CloseFromCallback()
    {
        // No reports: the close does not wait for them, so the task ends
        // with ACCEPTED when the close is through.
        using (var sim = new Sim("--report-delay-ms -1"))
        {
            var client = new Client(sim.Options());
            var closeTook = new TaskCompletionSource<long>();
            var closedStates = 0;
            var events = 0;
            Exception inCallback = null;
            client.OutcomeReported += o =>
            {
                var clock = Stopwatch.StartNew();
                try { client.Close(); }
                catch (Exception error) { inCallback = error; }
                closeTook.TrySetResult(clock.ElapsedMilliseconds);
            };
            client.StateChanged += s => { if (s.Kind == ConnectionState.Closed) Interlocked.Increment(ref closedStates); };
            client.OutcomeReported += o => Interlocked.Increment(ref events);
            client.StateChanged += s => Interlocked.Increment(ref events);
            client.Open();
            var task = client.SendAsync("+4915100010", "close me");
            var took = Await(closeTook.Task, "the close inside the callback");
            Expect(inCallback == null, "Close inside a callback threw " + inCallback);
            Expect(took < 1000, "Close inside a callback returned after " + took + " ms");
            var outcome = Await(task, "the task after the close");
            ExpectEqual(OutcomeKind.Accepted, outcome.Kind, "the task's outcome at close");
            WaitFor(() => Volatile.Read(ref closedStates) == 1, "CLOSED");
            try
            {
                client.Submit("+4915100011", "after close");
                throw new CheckFailed("a submit after the close was queued");
            }
            catch (KqClosedException)
            {
            }
            client.Close();  // from here: waits for the deferred close, then returns
            client.Dispose();
            var after = Volatile.Read(ref events);
            Thread.Sleep(200);
            ExpectEqual(after, Volatile.Read(ref events), "events after Dispose returned");
            ExpectEqual(1, Volatile.Read(ref closedStates), "CLOSED events");
        }
    }

    static void DisposeFromCallback()
    {
        using (var sim = new Sim())
        {
            var client = new Client(sim.Options());
            var disposed = new TaskCompletionSource<bool>();
            client.StateChanged += s =>
            {
                if (s.Kind == ConnectionState.Up) client.Dispose();
                if (s.Kind == ConnectionState.Closed) disposed.TrySetResult(true);
            };
            client.Open();
            Await(disposed.Task, "CLOSED after a Dispose from the callback");
            // The free runs on a pool thread; once it is through the client is gone.
            WaitFor(() =>
            {
                try { client.Submit("+4915100012", "after dispose"); return false; }
                catch (ObjectDisposedException) { return true; }
                catch (KqClosedException) { return false; }
            }, "the free after Dispose from a callback");
        }
    }

    static void HandlerExceptions()
    {
        using (var sim = new Sim("--report-delay-ms 10"))
        using (var client = new Client(sim.Options()))
        {
            var caught = 0;
            var laterHandler = 0;
            client.OutcomeReported += o => { throw new InvalidOperationException("handler fault"); };
            client.OutcomeReported += o => Interlocked.Increment(ref laterHandler);
            client.StateChanged += s => { throw new InvalidOperationException("state handler fault"); };
            client.HandlerFailed += error =>
            {
                if (error is InvalidOperationException) Interlocked.Increment(ref caught);
                throw new Exception("a failing HandlerFailed is swallowed too");
            };
            client.Open();
            var outcome = Await(client.SendAsync("+4915100020", "despite faults"), "SendAsync");
            ExpectEqual(OutcomeKind.Delivered, outcome.Kind, "outcome");
            ExpectEqual(2, Volatile.Read(ref laterHandler), "the handler after a failing one still runs");
            Expect(Volatile.Read(ref caught) >= 4, "HandlerFailed saw each fault: " + caught);
        }
    }

    static void ContinuationOffLoop()
    {
        using (var sim = new Sim("--report-delay-ms 10"))
        using (var client = new Client(sim.Options()))
        {
            var loopThread = -1;
            client.OutcomeReported += o => Volatile.Write(ref loopThread, Thread.CurrentThread.ManagedThreadId);
            client.Open();
            // A continuation that asks to run synchronously runs where the
            // task completes: with RunContinuationsAsynchronously, off the loop.
            var continuationThread = client.SendAsync("+4915100030", "where do I continue")
                .ContinueWith(t => Thread.CurrentThread.ManagedThreadId, TaskContinuationOptions.ExecuteSynchronously);
            var thread = Await(continuationThread, "the continuation");
            Expect(Volatile.Read(ref loopThread) != -1, "an outcome event came");
            Expect(thread != Volatile.Read(ref loopThread), "the continuation ran on the loop thread");
        }
    }

    static void ThousandTogether()
    {
        const int count = 1000;
        using (var sim = new Sim("--report-delay-ms 10"))
        {
            var options = sim.Options();
            options.Connections = 8;
            using (var client = new Client(options))
            {
                var finals = new Dictionary<string, int>();
                client.OutcomeReported += o =>
                {
                    if (!o.IsFinal) return;
                    lock (finals) finals[o.MessageId] = (finals.ContainsKey(o.MessageId) ? finals[o.MessageId] : 0) + 1;
                };
                client.Open();
                var clock = Stopwatch.StartNew();
                var tasks = new Task<Outcome>[count];
                for (int i = 0; i < count; ++i) tasks[i] = client.SendAsync("+49151" + i.ToString("D6"), "message " + i);
                var all = Task.WhenAll(tasks);
                if (!all.Wait(TimeSpan.FromSeconds(120))) throw new CheckFailed("WhenAll did not end within 120 s");
                Console.WriteLine("     {0} SMS to DELIVERED on {1} connections in {2} ms", count, options.Connections,
                                  clock.ElapsedMilliseconds);
                var outcomes = all.Result;
                ExpectEqual(count, outcomes.Count(o => o.Kind == OutcomeKind.Delivered), "delivered");
                ExpectEqual(count, outcomes.Select(o => o.MessageId).Distinct().Count(), "distinct ids");
                lock (finals)
                {
                    ExpectEqual(count, finals.Count, "ids with a final outcome event");
                    Expect(finals.Values.All(n => n == 1), "an id had more than one final outcome");
                }
            }
        }
    }

    static void SharedLoop()
    {
        using (var sim = new Sim("--report-delay-ms 10"))
        {
            var loop = new Loop(2);
            var first = new Client(Options(sim, loop));
            var second = new Client(Options(sim, loop));
            first.Open();
            second.Open();
            var outcomes = Await(Task.WhenAll(first.SendAsync("+4915100040", "one"), second.SendAsync("+4915100041", "two")),
                                 "both clients' messages");
            Expect(outcomes.All(o => o.Kind == OutcomeKind.Delivered), "both delivered");
            first.Dispose();
            try
            {
                loop.Dispose();
                throw new CheckFailed("the loop was freed under a client");
            }
            catch (KqInvalidArgumentException)
            {
            }
            second.Dispose();
            loop.Dispose();
        }
    }

    static Options Options(Sim sim, Loop loop)
    {
        var options = sim.Options();
        options.Loop = loop;
        return options;
    }

    static void Ended()
    {
        var folder = Path.Combine(Path.GetTempPath(), "kq-ended-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        try
        {
            using (var sim = new Sim("--report-delay-ms 10"))
            {
                var stored = sim.Options();
                stored.StorePath = Path.Combine(folder, "outbox.db");
                EndedOutcome ended;
                string id;
                using (var client = new Client(stored))
                {
                    client.Open();
                    var before = DateTimeOffset.UtcNow;
                    var final = Await(client.SendAsync("+4915100020", "ended?"), "SendAsync");
                    id = final.MessageId;
                    Expect(client.TryGetEnded(id, out ended), "no ended outcome for " + id);
                    ExpectEqual(id, ended.MessageId, "id");
                    ExpectEqual(OutcomeKind.Delivered, ended.Kind, "kind");
                    ExpectEqual(1, ended.Attempts, "attempts");
                    Expect(ended.EndedAt > before.AddSeconds(-5) && ended.EndedAt < DateTimeOffset.UtcNow.AddSeconds(5),
                           "EndedAt " + ended.EndedAt.ToString("o") + " is not about now");
                    Expect(!client.TryGetEnded("ZZZZZZZZ", out ended) && ended == null, "an unknown id was found");
                }
                // The store keeps it for the next run.
                using (var client = new Client(stored))
                {
                    client.Open();
                    Expect(client.TryGetEnded(id, out ended) && ended.Kind == OutcomeKind.Delivered,
                           "the next run lost " + id);
                }
                using (var client = new Client(sim.Options()))
                {
                    var raised = new TaskCompletionSource<Exception>();
                    client.OutcomeReported += o =>
                    {
                        if (!o.IsFinal) return;
                        EndedOutcome inside;
                        try { client.TryGetEnded(o.MessageId, out inside); raised.TrySetResult(null); }
                        catch (Exception error) { raised.TrySetResult(error); }
                    };
                    client.Open();
                    var final = Await(client.SendAsync("+4915100021", "no store"), "SendAsync");
                    Expect(Await(raised.Task, "TryGetEnded in a callback") is InvalidOperationException,
                           "TryGetEnded in a callback was not refused");
                    Expect(!client.TryGetEnded(final.MessageId, out ended), "found without a store");
                }
            }
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }
}
