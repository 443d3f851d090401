// Asks Arduino IDE 1.8's own code what its menus and Burn Bootloader would do, with no window:
// the start-up of the IDE's command line, then for each board given (package:arch:board[:menu
// options], as --board takes it) the Tools > Programmer menu as the IDE builds it, and the
// command lines of Tools > Burn Bootloader as its uploader expands them from the board's
// values, printed instead of run.
// Usage: java -cp <the IDE's jars> ArduinoIdeProbe.java PROGRAMMER BOARD...
// Prints per board: "board B", a line "programmer ID NAME" per menu entry, then
// "command PATTERN" and a line "word W" per word of each command, or "failed MESSAGE".
import cc.arduino.packages.uploaders.SerialUploader;
import java.lang.reflect.Field;
import java.util.List;
import javax.swing.JMenuItem;
import processing.app.Base;
import processing.app.BaseNoGui;
import processing.app.PreferencesData;
import processing.app.helpers.CommandlineParser;

public class ArduinoIdeProbe {
    // The uploader as the IDE makes it for Burn Bootloader, with the commands shown, not run.
    static class Capture extends SerialUploader {
        private final String[] patterns = {"erase", "bootloader"};
        private int step = 0;

        @Override
        protected boolean executeUploadCommand(String[] command) {
            System.out.println("command " + patterns[Math.min(step++, 1)]);
            for (String word : command) System.out.println("word " + word);
            return true;
        }
    }

    public static void main(String[] args) throws Exception {
        // Base's constructor, as far as it goes for a command line.
        BaseNoGui.initPlatform();
        BaseNoGui.getPlatform().init();
        BaseNoGui.initPortableFolder();
        BaseNoGui.initParameters(new String[0]);
        new CommandlineParser(new String[] {"--pref", "programmer=" + args[0]})
            .parseArgumentsPhase1();
        BaseNoGui.checkInstallationFolder();
        if (BaseNoGui.getSketchbookPath() == null)
            PreferencesData.set("sketchbook.path",
                                BaseNoGui.getDefaultSketchbookFolder().getAbsolutePath());
        BaseNoGui.initVersion();
        BaseNoGui.initPackages();

        // The menu is built by an instance method that uses nothing the constructor sets up
        // beyond the packages: an instance made without it builds it as the IDE does.
        Field unsafeField = Class.forName("sun.misc.Unsafe").getDeclaredField("theUnsafe");
        unsafeField.setAccessible(true);
        Object unsafe = unsafeField.get(null);
        Base base = (Base) unsafe.getClass()
                        .getMethod("allocateInstance", Class.class)
                        .invoke(unsafe, Base.class);
        Field menus = Base.class.getDeclaredField("programmerMenus");
        menus.setAccessible(true);

        for (int i = 1; i < args.length; ++i) {
            System.out.println("board " + args[i]);
            CommandlineParser board = new CommandlineParser(new String[] {"--board", args[i]});
            board.parseArgumentsPhase1();
            board.parseArgumentsPhase2();
            base.rebuildProgrammerMenu();
            @SuppressWarnings("unchecked")
            List<JMenuItem> items = (List<JMenuItem>) menus.get(base);
            for (JMenuItem item : items) {
                Object id = item.getAction() == null ? null : item.getAction().getValue("id");
                System.out.println("programmer " + id + " " + item.getText());
            }
            try {
                new Capture().burnBootloader();
            } catch (Exception e) {
                System.out.println("failed " + e.getMessage());
            }
        }
        System.out.flush();
        System.exit(0);
    }
}
