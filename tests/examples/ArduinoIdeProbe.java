// Asks Arduino IDE 1.8's own code what its menus, Sketch > Upload and Burn Bootloader would do,
// with no window: the start-up of the IDE's command line from the preferences file given, then
// for each board given (package:arch:board[:menu options], as --board takes it) the command
// line of a plain Upload of HEX, first with the programmer the preferences give, then with
// PROGRAMMER chosen, the Tools > Programmer menu as the IDE builds it, and the command lines of
// Tools > Burn Bootloader, each as its uploader expands it from the board's values, printed
// instead of run. Only qorp's boards have their Upload asked: the core's upload through their
// bootloader.
// Usage: java -cp <the IDE's jars> ArduinoIdeProbe.java PREFERENCES PROGRAMMER HEX BOARD...
// Prints per board: "board B", "preference P" (the programmer of the preferences file), a line
// "programmer ID NAME" per menu entry, then "command STEP" and a line "word W" per word of each
// command (the steps "upload P", "upload PROGRAMMER", "erase" and "bootloader"), or
// "failed MESSAGE".
import cc.arduino.packages.uploaders.SerialUploader;
import java.io.File;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;
import javax.swing.JMenuItem;
import processing.app.Base;
import processing.app.BaseNoGui;
import processing.app.PreferencesData;
import processing.app.helpers.CommandlineParser;

public class ArduinoIdeProbe {
    // The uploader as the IDE makes it, with the commands of its steps shown, not run.
    static class Capture extends SerialUploader {
        private final String[] steps;
        private int step = 0;

        Capture(String... steps) { this.steps = steps; }

        @Override
        protected boolean executeUploadCommand(String[] command) {
            System.out.println("command " + steps[Math.min(step++, steps.length - 1)]);
            for (String word : command) System.out.println("word " + word);
            return true;
        }
    }

    // Sketch > Upload of the HEX file, as the IDE's command line and its editor call it.
    static void upload(File hex) throws Exception {
        String programmer = PreferencesData.get("programmer");
        String name = hex.getName().replaceFirst("[.]hex$", "");
        new Capture("upload " + programmer)
            .uploadUsingPreferences(hex.getParentFile(), hex.getParent(), name, false,
                                    new ArrayList<String>());
    }

    interface Step {
        void run() throws Exception;
    }

    static void step(Step step) {
        try {
            step.run();
        } catch (Exception e) {
            System.out.println("failed " + e.getMessage());
        }
    }

    public static void main(String[] args) throws Exception {
        // Base's constructor, as far as it goes for a command line.
        BaseNoGui.initPlatform();
        BaseNoGui.getPlatform().init();
        BaseNoGui.initPortableFolder();
        BaseNoGui.initParameters(new String[] {"--preferences-file", args[0]});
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

        String preference = PreferencesData.get("programmer");
        File hex = new File(args[2]);
        for (int i = 3; i < args.length; ++i) {
            System.out.println("board " + args[i]);
            System.out.println("preference " + preference);
            PreferencesData.set("programmer", preference);
            CommandlineParser board = new CommandlineParser(new String[] {"--board", args[i]});
            board.parseArgumentsPhase1();
            board.parseArgumentsPhase2();
            boolean own = args[i].startsWith("qorp:");
            if (own) step(() -> upload(hex));
            PreferencesData.set("programmer", args[1]);
            if (own) step(() -> upload(hex));
            base.rebuildProgrammerMenu();
            @SuppressWarnings("unchecked")
            List<JMenuItem> items = (List<JMenuItem>) menus.get(base);
            for (JMenuItem item : items) {
                Object id = item.getAction() == null ? null : item.getAction().getValue("id");
                System.out.println("programmer " + id + " " + item.getText());
            }
            step(() -> new Capture("erase", "bootloader").burnBootloader());
        }
        System.out.flush();
        System.exit(0);
    }
}
