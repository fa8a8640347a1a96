// Sends one SMS through kqClient and prints its outcome; with --bench N it
// sends N at once and prints how many reached DELIVERED per second.
//
//   KQ_PASSWORD=... mono KqSample.exe [--host ADDR] [--port N] [--user NAME]
//                   [--connections N] [--bench N] RECIPIENT TEXT
using System;
using System.Diagnostics;
using System.Linq;
using System.Threading.Tasks;

static class Program
{
    static int Main(string[] args)
    {
        var options = new Kq.Options { Host = "127.0.0.1", Port = 9500, User = "admin" };
        int bench = 0;
        var words = new System.Collections.Generic.List<string>();
        try
        {
            for (int i = 0; i < args.Length; ++i)
            {
                switch (args[i])
                {
                    case "--host": options.Host = args[++i]; break;
                    case "--port": options.Port = int.Parse(args[++i]); break;
                    case "--user": options.User = args[++i]; break;
                    case "--connections": options.Connections = int.Parse(args[++i]); break;
                    case "--bench": bench = int.Parse(args[++i]); break;
                    default: words.Add(args[i]); break;
                }
            }
        }
        catch (Exception)
        {
            words.Clear();
        }
        options.Password = Environment.GetEnvironmentVariable("KQ_PASSWORD");
        if (words.Count != 2 || options.Password == null)
        {
            Console.Error.WriteLine("usage: KQ_PASSWORD=... KqSample.exe [--host ADDR] [--port N] [--user NAME] " +
                                    "[--connections N] [--bench N] RECIPIENT TEXT");
            return 2;
        }

        using (var client = new Kq.Client(options))
        {
            client.StateChanged += state =>
            {
                if (state.Kind == Kq.ConnectionState.Down) Console.Error.WriteLine("connection down: " + state.Reason);
            };
            client.Open();
            if (bench > 0) return Bench(client, bench, options.Connections, words[0], words[1]);

            Kq.Outcome outcome = client.SendAsync(words[0], words[1]).Result;
            Console.WriteLine(outcome);
            return outcome.Kind == Kq.OutcomeKind.Delivered ? 0 : 5;
        }
    }

    static int Bench(Kq.Client client, int count, int connections, string recipient, string text)
    {
        var clock = Stopwatch.StartNew();
        var tasks = Enumerable.Range(0, count).Select(i => client.SendAsync(recipient, text + " " + i)).ToArray();
        Kq.Outcome[] outcomes = Task.WhenAll(tasks).Result;
        double seconds = clock.Elapsed.TotalSeconds;
        int delivered = outcomes.Count(o => o.Kind == Kq.OutcomeKind.Delivered);
        // Each connection leaves 10 ms between PDUs: an SMS, its acceptance's and
        // its report's acknowledgements take 30 ms of it.
        double floor = connections * 1000.0 / 30;
        Console.WriteLine("{0} of {1} DELIVERED in {2:F2} s: {3:F1} SMS/s end to end, pacing allows {4:F1} on {5} connection(s)",
                          delivered, count, seconds, delivered / seconds, floor, connections);
        return delivered == count ? 0 : 5;
    }
}
